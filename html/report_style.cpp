#include "html/report_style.h"

namespace sonquill {

namespace {

const char* const style_sheet = R"(
@page { size: A4; margin: 14mm 12mm 16mm; }
:root { --ink: #1c2430; --muted: #5d6778; --rule: #d8dde6; --soft: #f4f6f9; --accent: #1f5fa8;
  --ok: #1d7a3e; --ok-bg: #e5f4ea; --ok-edge: #9fd1ad; --bad: #b3261e; --bad-bg: #fcebea;
  --bad-edge: #efaaa4; --mark: #c2410c; --grid: #e6e9ef; --axis: #9aa3b2; --stripe: #fafbfc;
  --paper: #fff; --dot: #1f5fa8; }
* { box-sizing: border-box; }
html { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
body { margin: 0; color: var(--ink); background: var(--paper);
  font: 10pt/1.45 system-ui, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
main { max-width: 980px; margin: 0 auto; padding: 28px 24px 40px; }
h1 { font-size: 20pt; line-height: 1.15; margin: 2px 0 14px; letter-spacing: -0.01em; }
h2 { font-size: 13pt; margin: 28px 0 10px; padding-bottom: 4px; border-bottom: 2px solid var(--ink);
  break-after: avoid; }
.brand { font-size: 9pt; font-weight: 600; letter-spacing: 0.12em; text-transform: uppercase;
  color: var(--accent); }
.meta { display: grid; grid-template-columns: max-content 1fr; gap: 3px 16px; margin: 0 0 16px; }
.meta dt { color: var(--muted); }
.meta dd { margin: 0; overflow-wrap: break-word; }
.counts { display: flex; flex-wrap: wrap; gap: 10px; list-style: none; margin: 0; padding: 0; }
.counts li { background: var(--soft); border: 1px solid var(--rule); border-radius: 6px;
  padding: 6px 14px; min-width: 96px; }
.counts b { display: block; font-size: 16pt; line-height: 1.2; font-variant-numeric: tabular-nums; }
.counts span { color: var(--muted); font-size: 9pt; }
.name { overflow-wrap: break-word; }
.facts { display: block; color: var(--muted); font-size: 8pt; font-weight: 400; white-space: nowrap; }
.facts.bext { white-space: normal; overflow-wrap: anywhere; max-width: 32em; }

table { width: 100%; border-collapse: collapse; font-size: 9pt; font-variant-numeric: tabular-nums; }
th, td { padding: 5px 5px; border-bottom: 1px solid var(--rule); text-align: right;
  vertical-align: top; }
th { font-weight: 600; color: var(--muted); border-bottom: 1.5px solid var(--ink);
  vertical-align: bottom; }
th small { display: block; font-weight: 400; }
th.file, td.file { text-align: left; width: 26%; }
th.verdict, td.verdict { text-align: left; width: 19%; }
td.figure { white-space: nowrap; }
td.beyond { color: var(--bad); font-weight: 700; }
.flag { margin-right: 2px; font-size: 0.85em; }
tbody tr:nth-child(even) { background: var(--stripe); }
tr { break-inside: avoid; }
td.not-measured { text-align: center; color: var(--muted); }
.table-note { margin: 6px 0 0; color: var(--muted); font-size: 8pt; }
.table-note b { color: var(--bad); }

.badge { display: inline-block; white-space: nowrap; border: 1px solid; border-radius: 999px;
  padding: 0 8px; font-size: 8.5pt; font-weight: 600; line-height: 1.5; }
.badge.met { color: var(--ok); background: var(--ok-bg); border-color: var(--ok-edge); }
.badge.not-met, .badge.failed { color: var(--bad); background: var(--bad-bg);
  border-color: var(--bad-edge); }
.badge.none { color: var(--muted); border-color: var(--rule); }
.reason { display: block; color: var(--muted); font-size: 8pt; font-weight: 400; margin-top: 3px;
  max-width: 30ch; line-height: 1.35; }

.legend { display: flex; flex-wrap: wrap; gap: 4px 18px; color: var(--muted); font-size: 8.5pt;
  margin: 0 0 12px; padding: 0; list-style: none; }
.legend svg { vertical-align: middle; margin-right: 5px; }
.chart-card { break-inside: avoid; margin: 0 0 18px; padding: 10px 12px 8px;
  border: 1px solid var(--rule); border-radius: 8px; }
.card-head { display: grid; grid-template-columns: 1fr auto; gap: 4px 16px; align-items: start;
  margin: 0 0 6px; }
.card-head h3 { font-size: 10.5pt; margin: 0; }
.card-head .verdict { text-align: right; }
.card-head .reason { margin-left: auto; text-align: right; }
.chart { display: block; width: 100%; height: auto; font-family: inherit; }
.grid { stroke: var(--grid); stroke-width: 1; }
.axis { stroke: var(--axis); stroke-width: 1; }
.tick { fill: var(--muted); font-size: 11px; }
.curve { fill: none; stroke: var(--accent); stroke-width: 1.6; stroke-linejoin: round; }
.curve-area { fill: var(--accent); fill-opacity: 0.08; stroke: none; }
.band { fill: var(--ok); fill-opacity: 0.16; stroke: none; }
.target-line { stroke: var(--ok); stroke-width: 1.5; }
.limit-line { stroke: var(--bad); stroke-width: 1.5; stroke-dasharray: 6 4; }
.integrated-line { stroke: var(--ink); stroke-width: 1.5; stroke-dasharray: 5 3; }
.marker { fill: var(--mark); stroke: var(--paper); stroke-width: 1.5; }
.label { font-size: 11px; font-weight: 600; paint-order: stroke; stroke: var(--paper);
  stroke-width: 3px; stroke-linejoin: round; }
.label.loudest { fill: var(--mark); }
.label.integrated { fill: var(--ink); }
.label.target { fill: var(--ok); }
.label.limit { fill: var(--bad); }
.label.note { fill: var(--muted); font-weight: 400; }
.dot { fill: var(--dot); fill-opacity: 0.55; stroke: var(--paper); stroke-width: 0.6; }
.dot.missed { fill: var(--bad); fill-opacity: 0.85; }
.chart-note { margin: 0 0 12px; color: var(--muted); font-size: 8.5pt; }
.caption { margin: 4px 0 0; color: var(--muted); font-size: 8.5pt; }
.caption b { color: var(--ink); font-weight: 600; }
.caption.warning { color: var(--bad); }
.axis-note { margin: 2px 0 0; color: var(--muted); font-size: 8pt; font-style: italic; }

.failed-list { margin: 0; padding: 0; list-style: none; }
.failed-list li { break-inside: avoid; margin: 0 0 10px; }
.failed-list pre { margin: 4px 0 0; padding: 8px 10px; background: var(--soft); border-radius: 6px;
  border-left: 3px solid var(--bad); font-size: 8pt; white-space: pre-wrap; overflow-wrap: anywhere; }
.keep-together { break-inside: avoid; }
footer { margin-top: 28px; padding-top: 8px; border-top: 1px solid var(--rule); color: var(--muted);
  font-size: 8pt; }
@media print {
  main { max-width: none; padding: 0; }
  table { font-size: 8pt; }
  th, td { padding: 4px 3px; }
  .chart-card { margin-bottom: 12px; }
  footer { margin-top: 16px; }
}
)";

const char* const album_style_sheet = R"(
td.count { white-space: nowrap; }
.missing { display: block; color: var(--bad); font-size: 8pt; overflow-wrap: break-word; }
.kind { color: var(--muted); font-weight: 400; margin-right: 4px; }
.part-line { stroke: var(--muted); stroke-width: 1; stroke-dasharray: 2 2; }
.label.part { fill: var(--muted); }
)";

}  // namespace

std::string_view get_report_style_sheet() {
    return style_sheet;
}

std::string_view get_album_style_sheet() {
    return album_style_sheet;
}

}  // namespace sonquill
