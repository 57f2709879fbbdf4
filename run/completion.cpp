#include "run/completion.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "results/targets.h"
#include "run/command_line.h"

namespace sonquill {

namespace {

constexpr std::string_view program_name = "sonquill";

std::string join(const std::vector<std::string>& words, std::string_view separator) {
    std::string joined;
    for (const std::string& word : words) {
        joined += (joined.empty() ? "" : std::string(separator)) + word;
    }
    return joined;
}

// Option names, preset and format names go into the scripts unquoted, as words of a list; so
// they must be plain words in every shell.
bool is_plain_word(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '+';
    });
}

// The options as the scripts use them, each name, metavariable and value checked to be a plain
// word.
std::vector<option_summary> get_checked_options() {
    std::vector<option_summary> options = get_option_summaries();
    for (const option_summary& option : options) {
        bool plain = is_plain_word(option.name) &&
                     (option.short_name.empty() || is_plain_word(option.short_name)) &&
                     (option.metavariable.empty() || is_plain_word(option.metavariable));
        for (const std::string& value : option.values) {
            plain = plain && is_plain_word(value);
        }
        if (!plain) {
            throw std::logic_error("option " + option.name +
                                   " has a name or value that is no word");
        }
    }
    return options;
}

// Text in single quotes for sh, bash and zsh: a quote closes, is escaped and reopens.
std::string quote_posix(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Text in single quotes for fish, where a backslash escapes a quote or a backslash.
std::string quote_fish(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "'";
}

// Text in single quotes for PowerShell, which also takes the typographic single quotes (U+2018
// to U+201B) as quotes; each is doubled.
std::string quote_powershell(std::string_view text) {
    std::string quoted = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            quoted += "''";
        } else if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
                   static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            const std::string mark(text.substr(i, 3));
            quoted += mark + mark;
            i += 2;
        } else {
            quoted += text[i];
        }
    }
    return quoted + "'";
}

std::vector<std::string> get_option_names(const std::vector<option_summary>& options) {
    std::vector<std::string> names;
    for (const option_summary& option : options) {
        if (!option.short_name.empty()) {
            names.push_back(option.short_name);
        }
        names.push_back(option.name);
    }
    return names;
}

// The options whose value is of the kind, as a bash case pattern ("--csv|--json").
std::string get_case_pattern(const std::vector<option_summary>& options, value_completion kind,
                             bool with_value) {
    std::vector<std::string> names;
    for (const option_summary& option : options) {
        if (option.completion == kind && option.metavariable.empty() != with_value) {
            names.push_back(option.name);
        }
    }
    return join(names, "|");
}

// The bash script up to its case of option values; {0} is the program's name.
constexpr std::string_view bash_script_head =
    "# bash completion for {0}, made by \"{0} --completion bash\". Load it now with\n"
    "#   source <({0} --completion bash)\n"
    "# or save it as ~/.local/share/bash-completion/completions/{0}\n"
    "\n"
    "# Offers the words ($3) that begin like $2, each after the prefix $1.\n"
    "_sonquill_words() {{\n"
    "    mapfile -t COMPREPLY < <(compgen -P \"$1\" -W \"$3\" -- \"$2\")\n"
    "}}\n"
    "\n"
    "# Completes the last item of the comma-separated list $2 from the words $3.\n"
    "_sonquill_list() {{\n"
    "    local items=\n"
    "    [[ $2 == *,* ]] && items=${{2%,*}},\n"
    "    _sonquill_words \"$1$items\" \"${{2##*,}}\" \"$3\"\n"
    "    compopt -o nospace 2>/dev/null\n"
    "}}\n"
    "\n"
    "# Offers file names (-f) or folder names (-d) that begin like $2, each after the prefix "
    "$1.\n"
    "_sonquill_files() {{\n"
    "    mapfile -t COMPREPLY < <(compgen \"$3\" -- \"$2\")\n"
    "    if [[ -n $1 ]]; then\n"
    "        COMPREPLY=(\"${{COMPREPLY[@]/#/$1}}\")\n"
    "    else\n"
    "        compopt -o filenames 2>/dev/null\n"
    "    fi\n"
    "}}\n"
    "\n"
    "_sonquill() {{\n"
    "    local cur=${{COMP_WORDS[COMP_CWORD]}} prev= prefix= i\n"
    "    ((COMP_CWORD > 0)) && prev=${{COMP_WORDS[COMP_CWORD - 1]}}\n"
    "    # \"--option=value\" is split at the \"=\" unless COMP_WORDBREAKS lacks it.\n"
    "    if [[ $cur == = ]]; then\n"
    "        cur=\n"
    "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
    "        prev=${{COMP_WORDS[COMP_CWORD - 2]}}\n"
    "    elif [[ $cur == --*=* ]]; then\n"
    "        prev=${{cur%%=*}}\n"
    "        prefix=$prev=\n"
    "        cur=${{cur#*=}}\n"
    "    fi\n"
    "    COMPREPLY=()\n"
    "    case $prev in\n";

// The bash script's case arms: an option's choices or list, its files or folders, or nothing for
// a number or a text.
std::string make_bash_case_arms(const std::vector<option_summary>& options) {
    std::string arms;
    for (const option_summary& option : options) {
        const std::string values = join(option.values, " ");
        if (option.completion == value_completion::choice) {
            arms += fmt::format("        {}) _sonquill_words \"$prefix\" \"$cur\" {}; return ;;\n",
                                option.name, quote_posix(values));
        } else if (option.completion == value_completion::choice_list) {
            arms += fmt::format("        {}) _sonquill_list \"$prefix\" \"$cur\" {}; return ;;\n",
                                option.name, quote_posix(values));
        }
    }
    for (const auto& [kind, flag] :
         {std::pair{value_completion::file, "-f"}, std::pair{value_completion::folder, "-d"}}) {
        const std::string pattern = get_case_pattern(options, kind, true);
        if (!pattern.empty()) {
            arms += fmt::format("        {}) _sonquill_files \"$prefix\" \"$cur\" {}; return ;;\n",
                                pattern, flag);
        }
    }
    const std::string free_values = get_case_pattern(options, value_completion::none, true);
    if (!free_values.empty()) {
        arms += fmt::format("        {}) return ;;  # a number or a text\n", free_values);
    }
    return arms;
}

std::string make_bash_script() {
    const std::vector<option_summary> options = get_checked_options();
    std::string script = fmt::format(bash_script_head, program_name);
    script += make_bash_case_arms(options);
    script += fmt::format(
        "    esac\n"
        "    # After \"--\" every word is a path.\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        if [[ ${{COMP_WORDS[i]}} == -- ]]; then\n"
        "            _sonquill_files '' \"$cur\" -f\n"
        "            return\n"
        "        fi\n"
        "    done\n"
        "    if [[ $cur == -* ]]; then\n"
        "        _sonquill_words '' \"$cur\" {}\n"
        "        return\n"
        "    fi\n"
        "    _sonquill_files '' \"$cur\" -f\n"
        "}}\n"
        "\n"
        "complete -F _sonquill {}\n",
        quote_posix(join(get_option_names(options), " ")), program_name);
    return script;
}

// A description in an _arguments entry sits in brackets.
std::string escape_zsh_description(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '[' || c == ']') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string make_zsh_script() {
    const std::vector<option_summary> options = get_checked_options();
    std::string script = fmt::format(
        "#compdef {0}\n"
        "# zsh completion for {0}, made by \"{0} --completion zsh\". Save it as _{0} in a folder\n"
        "# of $fpath, or load it now with\n"
        "#   source <({0} --completion zsh)\n"
        "\n"
        "_{0}() {{\n"
        "    _arguments -S \\\n",
        program_name);
    for (const option_summary& option : options) {
        const std::string names = option.short_name.empty()
                                      ? option.name
                                      : fmt::format("{{{},{}}}", option.short_name, option.name);
        std::string entry = fmt::format("[{}]", escape_zsh_description(option.help));
        if (!option.metavariable.empty()) {
            std::string action;
            switch (option.completion) {
                case value_completion::none:
                    action = " ";
                    break;
                case value_completion::file:
                    action = "_files";
                    break;
                case value_completion::folder:
                    action = "_files -/";
                    break;
                case value_completion::choice:
                    action = "(" + join(option.values, " ") + ")";
                    break;
                case value_completion::choice_list:
                    action = "_sequence compadd - " + join(option.values, " ");
                    break;
            }
            entry = fmt::format("={}:{}:{}", entry, option.metavariable, action);
        }
        script += fmt::format("        {}{} \\\n", names, quote_posix(entry));
    }
    script += fmt::format(
        "        {}\n"
        "}}\n"
        "\n"
        "if [[ $funcstack[1] == _{} ]]; then\n"
        "    _{} \"$@\"\n"
        "else\n"
        "    compdef _{} {}\n"
        "fi\n",
        quote_posix("*:" + escape_zsh_description(get_paths_help()) + ":_files"), program_name,
        program_name, program_name, program_name);
    return script;
}

std::string make_fish_script() {
    const std::vector<option_summary> options = get_checked_options();
    std::string script = fmt::format(
        "# fish completion for {0}, made by \"{0} --completion fish\". Save it as\n"
        "# ~/.config/fish/completions/{0}.fish, or load it now with\n"
        "#   {0} --completion fish | source\n"
        "\n",
        program_name);
    // A list's words come from a function of their own, which __fish_complete_list calls.
    for (const option_summary& option : options) {
        if (option.completion == value_completion::choice_list) {
            script += fmt::format("function __{}_{}_values\n    printf '%s\\n' {}\nend\n\n",
                                  program_name, option.name.substr(2), join(option.values, " "));
        }
    }
    for (const option_summary& option : options) {
        std::string line = fmt::format("complete -c {}", program_name);
        if (option.short_name.size() == 2) {
            line += fmt::format(" -s {}", option.short_name.substr(1));
        }
        line += fmt::format(" -l {}", option.name.substr(2));
        if (!option.metavariable.empty()) {
            switch (option.completion) {
                case value_completion::none:
                    line += " -x";
                    break;
                case value_completion::file:
                    line += " -r -F";
                    break;
                case value_completion::folder:
                    line += " -x -a '(__fish_complete_directories)'";
                    break;
                case value_completion::choice:
                    line += " -x -a " + quote_fish(join(option.values, " "));
                    break;
                case value_completion::choice_list:
                    line += fmt::format(" -x -a '(__fish_complete_list , __{}_{}_values)'",
                                        program_name, option.name.substr(2));
                    break;
            }
        }
        script += line + " -d " + quote_fish(option.help) + "\n";
    }
    return script;
}

// The PowerShell script around its table of options: {0} is the program's name, {1} the table.
constexpr std::string_view powershell_script_template =
    "# PowerShell completion for {0}, made by \"{0} --completion powershell\". Load it in "
    "your\n"
    "# profile ($PROFILE) with\n"
    "#   {0} --completion powershell | Out-String | Invoke-Expression\n"
    "\n"
    "Register-ArgumentCompleter -Native -CommandName '{0}', '{0}.exe' -ScriptBlock {{\n"
    "    param($wordToComplete, $commandAst, $cursorPosition)\n"
    "\n"
    "    # Each option: its names, the kind of its value ('' for none, 'text' for a number or "
    "a\n"
    "    # text, 'file', 'folder', 'choice' or a comma-separated 'list'), the values it "
    "offers\n"
    "    # and its help.\n"
    "    $options = @(\n"
    "{1}"
    "    )\n"
    "\n"
    "    $word = \"$wordToComplete\"\n"
    "    $prefix = ''\n"
    "    $option = $null\n"
    "    $before = @($commandAst.CommandElements |\n"
    "        Where-Object {{ $_.Extent.EndOffset -lt $cursorPosition }} |\n"
    "        ForEach-Object {{ $_.ToString() }})\n"
    "    if ($word -match '^(--[^=]+)=(.*)$') {{\n"
    "        $option = $Matches[1]\n"
    "        $prefix = $option + '='\n"
    "        $word = $Matches[2]\n"
    "    }} elseif ($before.Count -gt 1) {{\n"
    "        $option = $before[-1]\n"
    "    }}\n"
    "\n"
    "    $files = {{\n"
    "        param([bool] $foldersOnly)\n"
    "        [System.Management.Automation.CompletionCompleters]::CompleteFilename($word) |\n"
    "            Where-Object {{ -not $foldersOnly -or $_.ResultType -eq 'ProviderContainer' "
    "}} "
    "|\n"
    "            ForEach-Object {{\n"
    "                [System.Management.Automation.CompletionResult]::new(\n"
    "                    $prefix + $_.CompletionText, $_.ListItemText, $_.ResultType, "
    "$_.ToolTip)\n"
    "            }}\n"
    "    }}\n"
    "\n"
    "    $option_row = $options | Where-Object {{ $_.Kind -and $_.Names -ccontains $option }} "
    "|\n"
    "        Select-Object -First 1\n"
    "    if ($option_row -and -not ($before -ccontains '--')) {{\n"
    "        switch ($option_row.Kind) {{\n"
    "            'file' {{ & $files $false }}\n"
    "            'folder' {{ & $files $true }}\n"
    "            {{ $_ -eq 'choice' -or $_ -eq 'list' }} {{\n"
    "                # A list is completed at its last item (in quotes: a comma outside them\n"
    "                # makes an array).\n"
    "                $items = ''\n"
    "                if ($option_row.Kind -eq 'list' -and $word.Contains(',')) {{\n"
    "                    $items = $word.Substring(0, $word.LastIndexOf(',') + 1)\n"
    "                    $word = $word.Substring($items.Length)\n"
    "                }}\n"
    "                foreach ($value in $option_row.Offers) {{\n"
    "                    if ($value.StartsWith($word, "
    "[System.StringComparison]::OrdinalIgnoreCase)) {{\n"
    "                        [System.Management.Automation.CompletionResult]::new(\n"
    "                            $prefix + $items + $value, $value, 'ParameterValue', $value)\n"
    "                    }}\n"
    "                }}\n"
    "            }}\n"
    "        }}\n"
    "        return\n"
    "    }}\n"
    "    if ($word.StartsWith('-') -and -not ($before -ccontains '--')) {{\n"
    "        foreach ($entry in $options) {{\n"
    "            foreach ($name in $entry.Names) {{\n"
    "                if ($name.StartsWith($word, [System.StringComparison]::Ordinal)) {{\n"
    "                    [System.Management.Automation.CompletionResult]::new(\n"
    "                        $name, $name, 'ParameterName', $entry.Help)\n"
    "                }}\n"
    "            }}\n"
    "        }}\n"
    "        return\n"
    "    }}\n"
    "    & $files $false\n"
    "}}\n";

std::string make_powershell_script() {
    const std::vector<option_summary> options = get_checked_options();
    std::string table;
    for (const option_summary& option : options) {
        std::vector<std::string> names;
        if (!option.short_name.empty()) {
            names.push_back(quote_powershell(option.short_name));
        }
        names.push_back(quote_powershell(option.name));
        std::string value;
        switch (option.completion) {
            case value_completion::none:
                value = option.metavariable.empty() ? "" : "text";
                break;
            case value_completion::file:
                value = "file";
                break;
            case value_completion::folder:
                value = "folder";
                break;
            case value_completion::choice:
                value = "choice";
                break;
            case value_completion::choice_list:
                value = "list";
                break;
        }
        std::vector<std::string> values;
        for (const std::string& choice : option.values) {
            values.push_back(quote_powershell(choice));
        }
        table += fmt::format(
            "        [pscustomobject]@{{ Names = @({}); Kind = {}; Offers = @({}); Help = {} }}\n",
            join(names, ", "), quote_powershell(value), join(values, ", "),
            quote_powershell(option.help));
    }
    return fmt::format(powershell_script_template, program_name, table);
}

// Text for roff: backslashes and hyphens escaped, and a line that would begin with a control
// character kept as text.
std::string escape_roff(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\') {
            escaped += "\\e";
        } else if (c == '-') {
            escaped += "\\-";
        } else if (c == '\n') {
            escaped += "\n";
        } else {
            escaped += c;
        }
    }
    std::string guarded;
    std::size_t start = 0;
    while (start <= escaped.size()) {
        const std::size_t end = std::min(escaped.find('\n', start), escaped.size());
        const std::string line = escaped.substr(start, end - start);
        if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
            guarded += "\\&";
        }
        guarded += line;
        if (end < escaped.size()) {
            guarded += '\n';
        }
        start = end + 1;
    }
    return guarded;
}

std::string bold(std::string_view text) {
    return "\\fB" + escape_roff(text) + "\\fR";
}

std::string italic(std::string_view text) {
    return "\\fI" + escape_roff(text) + "\\fR";
}

}  // namespace

std::vector<std::string> get_completion_shells() {
    return {"bash", "zsh", "fish", "powershell"};
}

std::string make_completion_script(std::string_view shell) {
    if (shell == "bash") {
        return make_bash_script();
    }
    if (shell == "zsh") {
        return make_zsh_script();
    }
    if (shell == "fish") {
        return make_fish_script();
    }
    if (shell == "powershell") {
        return make_powershell_script();
    }
    throw std::invalid_argument("no completion script for the shell " + std::string(shell));
}

namespace {

// The manual page up to its options: name, synopsis and description.
std::string make_manual_head(const std::vector<option_summary>& options) {
    std::string page = fmt::format(
        ".\\\" The manual page of {0}, made from its table of options.\n"
        ".TH {1} 1 \"\" \"{0} {2}\" \"User Commands\"\n"
        ".nh\n"
        ".ad l\n"
        ".SH NAME\n"
        "{0} \\- batch loudness meter: RMS, EBU R 128 loudness, true peak and loudness range\n"
        ".SH SYNOPSIS\n"
        ".B {0}\n",
        program_name, "SONQUILL", SONQUILL_VERSION);
    for (const option_summary& option : options) {
        const std::string name = option.short_name.empty() ? option.name : option.short_name;
        page += option.metavariable.empty()
                    ? fmt::format("[{}]\n", bold(name))
                    : fmt::format("[{}\\ {}]\n", bold(name), italic(option.metavariable));
    }
    page += fmt::format("[{} ...]\n", italic("paths"));
    page += ".SH DESCRIPTION\n" +
            escape_roff(
                "Sonquill measures the audio files it finds among the paths given: WAV, "
                "FLAC and M4A files, or the formats --formats names. For each file it "
                "shows the RMS level of its mono mix in dBFS and, measured by FFmpeg's "
                "ebur128 filter, its integrated loudness (LUFS), true peak (dBFS) and "
                "loudness range (LU).") +
            "\n.PP\n" +
            escape_roff(
                "Folders are searched one level deep unless --recursive is given. The results "
                "table and a summary follow the files, and every line also goes to a run log. On "
                "request the results are also written to CSV and JSON files and an HTML report, "
                "and every file is judged against a delivery target. A file that cannot be "
                "measured is reported on standard error and the batch goes on. With a path "
                "missing, a folder is asked for in a dialog. At the end the program waits for "
                "Enter.") +
            "\n.PP\n" +
            escape_roff("FFmpeg must be installed: Sonquill looks for ffmpeg on the PATH.") +
            "\n.SH OPTIONS\n";
    return page;
}

// The options, with the forms they take, and the delivery target presets.
std::string make_manual_options(const std::vector<option_summary>& options) {
    std::string page;
    page += fmt::format(".TP\n{} ...\n{}\n", italic("paths"), escape_roff(get_paths_help()));
    for (const option_summary& option : options) {
        std::string invocation = bold(option.name);
        if (!option.short_name.empty()) {
            invocation = bold(option.short_name) + ", " + invocation;
        }
        if (!option.metavariable.empty()) {
            // Appended in two steps: MinGW's GCC 12 misreads `" " + italic(...)` as an
            // overlapping copy.
            invocation += ' ';
            invocation += italic(option.metavariable);
        }
        page += fmt::format(".TP\n{}\n{}\n", invocation, escape_roff(option.full_help));
    }
    page += ".PP\n" +
            escape_roff(
                "Every option with a value also takes the form --option=VALUE, and every long "
                "option an unambiguous abbreviation. Numbers use a . decimal point whatever the "
                "locale. Paths stand together, all before or all after the options; put -- "
                "before paths that begin with a dash.") +
            "\n.SH DELIVERY TARGETS\n";
    for (const delivery_target& preset : get_target_presets()) {
        page += fmt::format(".TP\n{}\n{}\n", bold(preset.name),
                            escape_roff(describe_target_limits(preset)));
    }
    return page;
}

// The exit statuses, the run log, examples and what to see also.
std::string make_manual_tail() {
    std::string page;
    page += ".SH EXIT STATUS\n";
    for (const auto& [status, meaning] : std::initializer_list<std::pair<const char*, const char*>>{
             {"0", "The run ended; with a target, every file and album met it."},
             {"1", "FFmpeg was not found."},
             {"2",
              "A usage error: an option, a value or a path given is no good. Nothing has "
              "been measured."},
             {"3",
              "The run log or an export could not be written, or FFmpeg cannot be "
              "started."},
             {"4",
              "With a target: a file misses it or cannot be measured, or with --album an "
              "album misses it or lacks a file."},
             {"128+N", "Ended by signal N: 130 for Ctrl+C (SIGINT), 143 for SIGTERM."},
         }) {
        page += fmt::format(".TP\n{}\n{}\n", bold(status), escape_roff(meaning));
    }
    page += ".SH FILES\n.TP\n" + italic("audio_analysis_log_YYYYMMDD_HHMMSS.txt") + "\n" +
            escape_roff(
                "The run log: every line the run shows, in the folder of the first file or the "
                "folder --log-dir names.") +
            "\n.SH EXAMPLES\n";
    for (const auto& [what, command] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Measure an album's files:", "sonquill ~/music/album"},
             {"Search a folder at every depth, with two workers:",
              "sonquill --recursive --cores 2 ~/masters"},
             {"Judge episodes against the podcast target and keep the figures:",
              "sonquill --target podcast --csv episodes.csv --report episodes.html episodes/"},
             {"Measure only new and changed files since the last run:",
              "sonquill --recursive --update library.json ~/music"},
             {"Load the completion script in bash:", "source <(sonquill --completion bash)"},
         }) {
        page += fmt::format(".PP\n{}\n.PP\n.RS\n.EX\n{}\n.EE\n.RE\n", escape_roff(what),
                            escape_roff(command));
    }
    page += ".SH SEE ALSO\n.BR ffmpeg (1)\n";
    return page;
}

}  // namespace

std::string make_manual_page() {
    const std::vector<option_summary> options = get_option_summaries();
    return make_manual_head(options) + make_manual_options(options) + make_manual_tail();
}

}  // namespace sonquill
