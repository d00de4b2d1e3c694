#pragma once

// The report of a batch folder, made from the records beside the models:
// report.csv (one row per try) and index.html (one card per model, to look
// at and listen to), with the listening loops in listen/.

#include <atomic>
#include <string>
#include <vector>

#include "tools/batch_record.h"

namespace report {

struct Entry {
    std::string modelPath;      // to open
    std::string relativeModel;  // below the folder, '/' separated
    batch::ModelRecord record;
};

// Every model under outDir whose record is whole and matches the model file,
// sorted by relative path. Records that don't are listed in `problems`.
std::vector<Entry> collectEntries(const std::string& outDir, std::vector<std::string>& problems);

// The CSV text: a heading and one row per try, in the entries' order.
std::string reportCsv(const std::vector<Entry>& entries);

// Writes report.csv, index.html and the listening loops. False (with
// `problems`) when a file couldn't be written, or when `stop` was set
// before the page was done (then the page is not written at all).
bool writeReport(const std::string& outDir, const std::vector<Entry>& entries, std::vector<std::string>& problems,
                 const std::atomic<bool>* stop = nullptr);

// The picture of one cycle: the goal (if any) and the model's output as SVG
// polylines of every point given, for a page (classes "goal" and "model").
std::string waveSvg(const std::vector<float>& goal, const std::vector<float>& model);

// netmodel report OUTDIR
int runReportCommand(int count, char** args);

extern const char* const kReportUsage;

}  // namespace report
