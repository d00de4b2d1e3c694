/*
 * Rebuilds a batch folder's report from the records beside its models. collectEntries walks the
 * folder for record files and keeps only those whose model file reads, passes its check and
 * matches the recorded size and FNV-1a hash, sorted by relative path. writeReport writes
 * report.csv from reportCsv first, then loads each entry's model and goal cycle into one shared
 * Network and WaveTable to draw a card with a wave trace, a harmonic bar chart and two looping WAV
 * files under listen/, and writes index.html last. runReportCommand chains the two and prints
 * every collected problem to stderr.
 */
#include "tools/report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/platform_files.h"
#include "nn/model_output.h"
#include "nn/model_reader.h"
#include "nn/network.h"
#include "tools/spectrum.h"
#include "tools/utf8_path.h"
#include "tools/wavgen.h"
#include "wave/wav_reader.h"

namespace fs = std::filesystem;

namespace report {

const char* const kReportUsage =
    "usage: netmodel report OUTDIR\n"
    "Rebuilds OUTDIR/report.csv and OUTDIR/index.html from the models a batch wrote there\n"
    "(and their .batch records), for example after the outputs of several shards were\n"
    "copied together.\n";

namespace {

// A record is named after its model plus ".batch", so the model path is the record path less its
// last six characters.
constexpr const char* kRecordSuffix = ".net.batch";
// The listening loops: 225 frames per cycle at 44100 Hz is 196 Hz (about G3),
// and one second holds exactly 196 cycles, so the loop has no seam.
constexpr uint32_t kLoopCycleFrames = 225;
constexpr uint32_t kLoopCycles = 196;
// The page draws at most this many points per trace.
constexpr uint64_t kMaxTracePoints = 4096;

// A file that can't be opened yields no bytes, so it reaches parseRecord as empty text.
std::vector<uint8_t> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fields holding a comma, quote or line break are wrapped in quotes with inner quotes doubled, so
// a"b,c becomes "a""b,c"; other text passes unchanged.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The pattern must take exactly one double; output longer than 63 characters is cut off by
// snprintf.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Escapes the five characters special in HTML text and in quoted attribute values, so one call
// serves both the data-name attribute and the heading.
std::string html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A relative path as a URL: every byte but unreserved ones and '/' escaped.
std::string url(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        // The argument is an unsigned char so isalnum gets a valid value for bytes above 127; in
        // the C locale those bytes and spaces are escaped, e.g. a space becomes %20.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            // Four bytes hold '%', two hex digits and the terminator.
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// The first try marked kept, or the first try when none is; the record must hold at least one try.
const batch::TryRecord& keptTry(const batch::ModelRecord& record) {
    for (const batch::TryRecord& t : record.tryRecords) {
        if (t.kept) return t;
    }
    return record.tryRecords.front();
}

// Spreads n values evenly from x = 0 to x = width and maps value 1 to the top and 0 to the bottom,
// clamped to -0.05..1.05 so outliers stay just past the frame. With three values, width 600 and
// height 200, x is 0, 300, 600, and a value of 0.25 lands at y = 150.
std::string polyline(const std::vector<float>& values, double width, double height) {
    std::string points;
    const size_t n = values.size();
    char xy[48];
    for (size_t i = 0; i < n; ++i) {
        const double x = n > 1 ? width * static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
        const double v = std::clamp(static_cast<double>(values[i]), -0.05, 1.05);
        std::snprintf(xy, sizeof xy, "%.2f,%.2f ", x, height * (1.0 - v));
        points += xy;
    }
    return points;
}

}  // namespace

// The 600 by 200 box is stretched freely by CSS; the axis at y = 100 marks amplitude 0.5, the
// middle, and an empty goal draws only the model.
std::string waveSvg(const std::vector<float>& goal, const std::vector<float>& model) {
    std::ostringstream svg;
    svg << "<svg class=\"wave\" viewBox=\"0 0 600 200\" preserveAspectRatio=\"none\" role=\"img\" "
           "aria-label=\"goal and model output over one cycle\">"
        << "<line x1=\"0\" y1=\"100\" x2=\"600\" y2=\"100\" class=\"axis\"/>"
        << (goal.empty() ? "" : "<polyline class=\"goal\" points=\"" + polyline(goal, 600, 200) + "\"/>")
        << "<polyline class=\"model\" points=\"" << polyline(model, 600, 200) << "\"/></svg>";
    return svg.str();
}

namespace {

// Each harmonic gets a 20-wide slot from x = 40, the goal bar at +2 and the model bar at +10, so
// 32 harmonics end exactly at 680. A level maps to a bar of height (level + 100) × 1.5 clamped to
// 0..150 with its base at y = 154, so -40 dB gives height 90 and top 64. model must be at least as
// long as goal.
std::string harmonicsSvg(const std::vector<double>& goal, const std::vector<double>& model) {
    // 0 dB at the top, -100 dB at the bottom; each harmonic a pair of bars.
    std::ostringstream svg;
    // A margin of 40 on the left for the dB labels and 14 below for the harmonic numbers.
    svg << "<svg class=\"harmonics\" viewBox=\"0 0 680 170\" role=\"img\" "
           "aria-label=\"first 32 harmonics of goal and model in dB\">";
    for (int db = 0; db >= -100; db -= 20) {
        const double y = 4 - db * 1.5;
        svg << "<line x1=\"40\" y1=\"" << y << "\" x2=\"680\" y2=\"" << y << "\" class=\"grid\"/>"
            << "<text x=\"36\" y=\"" << y + 4 << "\" text-anchor=\"end\">" << db << (db == 0 ? " dB" : "") << "</text>";
    }
    for (size_t k = 0; k < goal.size(); ++k) {
        // Labels the first harmonic and every fourth: 1, 4, 8, … 32.
        if (k == 0 || (k + 1) % 4 == 0) {
            svg << "<text x=\"" << 40 + k * 20 + 10 << "\" y=\"168\" text-anchor=\"middle\">" << k + 1 << "</text>";
        }
        for (int side = 0; side < 2; ++side) {
            const double level = side == 0 ? goal[k] : model[k];
            const double height = std::clamp(level + 100.0, 0.0, 100.0) * 1.5;
            svg << "<rect class=\"" << (side == 0 ? "goal" : "model") << "\" x=\"" << 40 + k * 20 + 2 + side * 8
                << "\" y=\"" << format("%.1f", 154.0 - height) << "\" width=\"7\" height=\"" << format("%.1f", height)
                << "\"><title>harmonic " << k + 1 << (side == 0 ? " goal " : " model ") << format("%.1f", level)
                << " dB</title></rect>";
        }
    }
    svg << "</svg>";
    return svg.str();
}

// 196 copies of a 225-frame cycle give 44100 frames, one whole second.
std::vector<uint8_t> loopWav(const std::vector<int16_t>& cycle) {
    std::vector<int16_t> loop;
    loop.reserve(cycle.size() * kLoopCycles);
    for (uint32_t c = 0; c < kLoopCycles; ++c) loop.insert(loop.end(), cycle.begin(), cycle.end());
    return wavgen::canonicalWav(loop);
}

// The body's data-errors counter is raised by the page script's error listener; the good, fair and
// poor card classes colour the error figure.
const char* const kPageHead = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>netmodel batch report</title>
<style>
body{font-family:system-ui,sans-serif;margin:1.5em;background:#f6f6f4;color:#222}
h1{font-size:1.3em;margin:0 0 .3em}
.bar{margin:.6em 0 1em}
.bar button{font:inherit;padding:.25em .8em;margin-right:.4em;border:1px solid #888;background:#fff;border-radius:4px;cursor:pointer}
.bar button.on{background:#333;color:#fff}
#cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(640px,1fr));gap:1em}
.card{background:#fff;border:1px solid #ccc;border-radius:6px;padding:.8em}
.card h2{font-size:1em;margin:0 0 .3em;word-break:break-all}
.figures{font-size:.9em;color:#444;margin-bottom:.4em}
.error{font-weight:bold}
.good .error{color:#1a7f37}.fair .error{color:#9a6700}.poor .error{color:#cf222e}
svg{display:block;width:100%;background:#fbfbfb;border:1px solid #eee;margin:.3em 0}
svg.wave{height:160px}svg.harmonics{height:auto}
svg text{font-size:10px;fill:#666}
polyline{fill:none;stroke-width:1.5;vector-effect:non-scaling-stroke}
polyline.goal{stroke:#1f6feb}polyline.model{stroke:#e5534b}
rect.goal{fill:#1f6feb}rect.model{fill:#e5534b}
line.axis,line.grid{stroke:#ddd;stroke-width:1}
.legend span{display:inline-block;width:.8em;height:.8em;margin:0 .3em 0 .8em;vertical-align:middle}
.players{display:flex;gap:1em}.players label{flex:1;font-size:.85em;color:#444}
audio{display:block;width:100%}
</style></head>
<body data-errors="0">
)";

// Sorting re-appends the cards in order; "error" puts the highest data-error first with name as
// tie-break. A click stores the choice in the URL hash, and on load "#sort=error" restores it
// while anything else sorts by name. The script sits after the cards so they exist when it runs.
const char* const kPageScript = R"(<script>
window.addEventListener('error', function () {
  document.body.dataset.errors = String(Number(document.body.dataset.errors) + 1);
});
function sortCards(key) {
  var box = document.getElementById('cards');
  var cards = Array.prototype.slice.call(box.querySelectorAll('.card'));
  cards.sort(function (a, b) {
    if (key === 'error') {
      var d = Number(b.dataset.error) - Number(a.dataset.error);
      if (d !== 0) return d;
    }
    return a.dataset.name < b.dataset.name ? -1 : a.dataset.name > b.dataset.name ? 1 : 0;
  });
  cards.forEach(function (card) { box.appendChild(card); });
  document.querySelectorAll('.bar button').forEach(function (button) {
    button.classList.toggle('on', button.dataset.sort === key);
  });
  document.body.dataset.sorted = key;
}
document.querySelectorAll('.bar button').forEach(function (button) {
  button.addEventListener('click', function () {
    sortCards(button.dataset.sort);
    history.replaceState(null, '', '#sort=' + button.dataset.sort);
  });
});
sortCards(location.hash === '#sort=error' ? 'error' : 'name');
</script>
</body></html>
)";

}  // namespace

std::vector<Entry> collectEntries(const std::string& outDir, std::vector<std::string>& problems) {
    std::vector<Entry> entries;
    std::error_code error;
    // The error_code overloads keep the walk from throwing, and folders without permission are
    // skipped instead of ending it.
    fs::recursive_directory_iterator it(utf8Path(outDir), fs::directory_options::skip_permission_denied, error);
    if (error) {
        problems.push_back(outDir + ": can't be searched (" + error.message() + ")");
        return entries;
    }
    const std::string suffix = kRecordSuffix;
    // On an iteration error the walk stops and the entries found so far are kept.
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) {
            problems.push_back(outDir + ": can't be searched (" + error.message() + ")");
            break;
        }
        const std::string name = it->path().filename().string();
        // The name must be longer than the suffix, so a file named only ".net.batch" is passed
        // over.
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string recordPath = it->path().string();
        Entry entry;
        entry.modelPath = recordPath.substr(0, recordPath.size() - 6);  // without ".batch"
        // The '/' separated path below outDir serves as the sort key and as the name of the
        // listening loops.
        entry.relativeModel = utf8Path(entry.modelPath).lexically_relative(utf8Path(outDir)).generic_string();
        const std::vector<uint8_t> text = readWhole(recordPath);
        std::vector<uint8_t> model;
        ModelShape shape;
        if (!batch::parseRecord(std::string(text.begin(), text.end()), entry.record)) {
            problems.push_back(recordPath + ": not a whole batch record; left out of the report");
            continue;
        }
        // Any of four failures drops the entry: the model can't be read, fails its check, differs
        // in byte count, or differs in hash.
        if (!readModelFileBytes(entry.modelPath.c_str(), model) ||
            checkModelBytes(model, shape).check != ModelCheck::Passed || model.size() != entry.record.modelBytes ||
            batch::fnv1a(model) != entry.record.modelHash) {
            problems.push_back(entry.modelPath + ": missing, damaged or not the model its record describes; "
                               "left out of the report");
            continue;
        }
        entries.push_back(std::move(entry));
    }
    // Sorting makes the order independent of how the directory walk happens to list files.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.relativeModel < b.relativeModel; });
    return entries;
}

// Each try gets its own row, so a model with three tries gives three rows with its shared columns
// repeated.
std::string reportCsv(const std::vector<Entry>& entries) {
    std::string csv =
        "source,shape,parameters,epochs,seed,error_percent,worst_phase,worst_error_percent,seconds,kept\n";
    for (const Entry& e : entries) {
        const batch::ModelRecord& r = e.record;
        for (const batch::TryRecord& t : r.tryRecords) {
            csv += csvField(r.source) + "," + r.shape + "," + std::to_string(r.parameters) + "," +
                   std::to_string(r.epochs) + "," + std::to_string(t.seed) + "," + format("%.4f", t.errorPercent) +
                   "," + format("%.6f", t.worstPhase) + "," + format("%.4f", t.worstErrorPercent) + "," +
                   format("%.2f", t.seconds) + "," + (t.kept ? "yes" : "no") + "\n";
        }
    }
    return csv;
}

bool writeReport(const std::string& outDir, const std::vector<Entry>& entries, std::vector<std::string>& problems,
                 const std::atomic<bool>* stop) {
    bool ok = true;
    const fs::path out = utf8Path(outDir);
    const std::string csv = reportCsv(entries);
    // A CSV that can't be written is recorded, but the page is still built.
    if (!platform::writeFileReplacing((out / "report.csv").string(), std::vector<uint8_t>(csv.begin(), csv.end()))) {
        problems.push_back((out / "report.csv").string() + ": could not be written");
        ok = false;
    }

    std::ostringstream page;
    page << kPageHead << "<h1>netmodel batch report</h1>\n<p>" << entries.size()
         << " models. <span class=\"legend\"><span style=\"background:#1f6feb\"></span>goal"
            "<span style=\"background:#e5534b\"></span>model</span></p>\n"
         << "<div class=\"bar\">Sort: <button data-sort=\"name\">by name</button>"
            "<button data-sort=\"error\">by error, worst first</button></div>\n<div id=\"cards\">\n";
    Network net;
    WaveTable table;
    for (const Entry& e : entries) {
        // The stop flag is checked before each card; when it is set the page is abandoned, though
        // report.csv and loops already written stay on disk.
        if (stop != nullptr && stop->load()) {
            releaseNetwork(net);
            releaseWaveTable(table);
            problems.push_back((out / "index.html").string() +
                               ": not written, the run was stopped (netmodel report writes it)");
            return false;
        }
        const batch::ModelRecord& r = e.record;
        const batch::TryRecord& kept = keptTry(r);
        const std::string goalPath = batch::goalPathFor(e.modelPath);
        // A model or goal that can't be read leaves that model without a card, and the run ends
        // false.
        if (loadModelFile(e.modelPath.c_str(), net).check != ModelCheck::Passed ||
            loadWaveTable(goalPath.c_str(), table) != WavStatus::Ok) {
            problems.push_back(e.modelPath + ": the model or its cycle " + goalPath + " can't be read");
            ok = false;
            continue;
        }
        // The trace uses one point per goal sample, clamped to 2..4096: 600 samples give 600
        // points, 10000 give 4096, one gives 2.
        const int tracePoints = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(table.sampleCount, 2), kMaxTracePoints));
        const std::vector<float> goalTrace = spectrum::goalCycle(table, tracePoints);
        const std::vector<float> modelTrace = spectrum::modelCycle(net, tracePoints);
        // Both spectra are taken on the same fixed grid, whatever the table's length, so goal and
        // model levels are compared at identical phases.
        const std::vector<double> goalLevels =
            spectrum::harmonicLevelsDb(spectrum::goalCycle(table, spectrum::kSpectrumPoints));
        const std::vector<double> modelLevels =
            spectrum::harmonicLevelsDb(spectrum::modelCycle(net, spectrum::kSpectrumPoints));

        // The listening loops, under listen/ with the model's relative name.
        const std::string stem = e.relativeModel.substr(0, e.relativeModel.size() - 4);
        // Dropping the last four characters removes ".net", so "a/b.net" gets listen/a/b.goal.wav
        // and listen/a/b.model.wav.
        const std::string goalLoop = "listen/" + stem + ".goal.wav";
        const std::string modelLoop = "listen/" + stem + ".model.wav";
        std::vector<int16_t> goalCycle;
        for (float v : spectrum::goalCycle(table, kLoopCycleFrames)) goalCycle.push_back(sampleOfAmplitude(v));
        std::error_code error;
        // The error here is not reported, since a missing folder makes the write below fail and
        // report it.
        fs::create_directories((out / utf8Path(goalLoop)).parent_path(), error);
        // If the goal loop fails, the model loop is not attempted; both failures give the same
        // single message.
        if (!platform::writeFileReplacing((out / utf8Path(goalLoop)).string(), loopWav(goalCycle)) ||
            !platform::writeFileReplacing((out / utf8Path(modelLoop)).string(),
                                          loopWav(renderModelCycle(net, kLoopCycleFrames)))) {
            problems.push_back((out / utf8Path(goalLoop)).string() + ": the listening loops could not be written");
            ok = false;
        }

        // Under 1% is good and under 3% fair, so 2.5% is fair and 3.0% poor; the class picks the
        // colour.
        const char* grade = kept.errorPercent < 1.0 ? "good" : kept.errorPercent < 3.0 ? "fair" : "poor";
        // data-error keeps six decimals so the script sorts finely; "best of" appears only when
        // more than one try was run.
        page << "<div class=\"card " << grade << "\" data-name=\"" << html(r.source) << "\" data-error=\""
             << format("%.6f", kept.errorPercent) << "\">\n<h2>" << html(r.source) << "</h2>\n"
             << "<div class=\"figures\">" << html(r.shape) << " (" << r.parameters << " parameters), " << r.epochs
             << " epochs, seed " << kept.seed << (r.tries > 1 ? " (best of " + std::to_string(r.tries) + ")" : "")
             << " &middot; error <span class=\"error\">" << format("%.2f", kept.errorPercent) << "%</span>"
             << " &middot; worst " << format("%.2f", kept.worstErrorPercent) << "% at phase "
             << format("%.4f", kept.worstPhase) << "</div>\n"
             << waveSvg(goalTrace, modelTrace) << "\n"
             << harmonicsSvg(goalLevels, modelLevels) << "\n"
             << "<div class=\"players\"><label>original<audio controls loop preload=\"none\" src=\"" << url(goalLoop)
             << "\"></audio></label><label>model<audio controls loop preload=\"none\" src=\"" << url(modelLoop)
             << "\"></audio></label></div>\n"
             << "</div>\n";
    }
    releaseNetwork(net);
    releaseWaveTable(table);
    // The closing div and script end the page after the last card.
    page << "</div>\n" << kPageScript;
    const std::string text = page.str();
    // index.html is written only after every card is done, so a stopped run leaves no partial
    // page.
    if (!platform::writeFileReplacing((out / "index.html").string(), std::vector<uint8_t>(text.begin(), text.end()))) {
        problems.push_back((out / "index.html").string() + ": could not be written");
        ok = false;
    }
    return ok;
}

// args holds only the arguments after "report". The exit code is 0 for help or a clean run, 2 for
// a usage error, and 1 when any problem was collected or a file couldn't be written.
int runReportCommand(int count, char** args) {
    if (count == 1 && (std::string(args[0]) == "--help" || std::string(args[0]) == "-h")) {
        std::fputs(kReportUsage, stdout);
        return 0;
    }
    // Any other argument starting with '-' is taken as a mistaken option, not a folder.
    if (count != 1 || args[0][0] == '-') {
        std::fprintf(stderr, "netmodel: report takes one batch output folder (try netmodel report --help)\n");
        return 2;
    }
    std::vector<std::string> problems;
    const std::vector<Entry> entries = collectEntries(args[0], problems);
    const bool written = writeReport(args[0], entries, problems);
    for (const std::string& problem : problems) std::fprintf(stderr, "netmodel: %s\n", problem.c_str());
    // The summary prints even after failures, counting the entries found, not the cards drawn.
    std::printf("Report of %zu models: %s, %s\n", entries.size(), (utf8Path(args[0]) / "report.csv").string().c_str(),
                (utf8Path(args[0]) / "index.html").string().c_str());
    return written && problems.empty() ? 0 : 1;
}

}  // namespace report
