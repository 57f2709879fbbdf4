// The end of one file in a batch, written the same way by the single-worker loop and the pool: its
// progress line, its error report, its result line or "Error processing" line, and its record.
#pragma once

#include <cstddef>
#include <string>

#include "measure/records.h"
#include "results/run_report.h"
#include "run/discovery.h"
#include "run/run_output.h"

namespace sonquill {

// Where a file stands in the batch.
struct file_place {
    std::size_t task = 0;      // position in the file list, which keys it on the status line
    std::size_t position = 0;  // the progress line's "i", from 1: its turn in the order of ending
    std::size_t count = 0;     // the progress line's "N": files in the batch
    // Its progress line went out when its measurement began (announce_file), as the single-worker
    // loop has it; a pool, whose files end in any order, writes it when the file ends.
    bool announced = false;
    // The audio streams the entry measures; the progress line names them when they are `named`.
    stream_selection streams{};
};

// Writes the file's progress line, "Processing... (i/N) name", and marks the file announced.
void announce_file(run_output& output, file_place& place, const std::string& path);

// A measured file: its result line, or its failure's report on standard error.
file_report complete_file(run_output& output, file_place place, const found_file& file,
                          file_outcome outcome);

// A file that got no outcome (its worker died or stalled, or none could be started): an
// "Error processing" line with the reason, which its record keeps.
file_report complete_file_with_error(run_output& output, file_place place, const found_file& file,
                                     const std::string& reason);

// A file whose stored record is taken: its progress line, ending " (unchanged)", and its result
// line. Its record is the stored one under this run's name for the file.
file_report complete_unchanged_file(run_output& output, file_place place, const found_file& file,
                                    const file_report& stored);

}  // namespace sonquill
