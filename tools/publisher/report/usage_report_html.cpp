/*
 * Builds the usage report as one HTML page held in a string: a head with an inline style sheet and
 * a content security policy, a summary line and note, three SVG charts, then every ReportTable as
 * an HTML table. Each text taken from the report or the tables passes through HtmlText, so it may
 * sit in element content or in a double-quoted attribute. DayChart and DurationChart share one
 * scaling scheme: NiceStep picks a round grid step, the largest count is rounded up to whole
 * steps, and Grid draws the lines for those steps. WriteHtmlReport writes the finished string to a
 * file and turns any stream failure into a PublisherError.
 */
#include "tools/publisher/report/usage_report_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <tuple>

#include "core/safe_text.h"
#include "tools/publisher/publisher_error.h"

namespace {

// Width of every chart in SVG units; the left and right edges of the charts' plot areas are
// computed from it.
constexpr int kWidth = 960;
constexpr const char* kBegunColour = "#9cb9dc";
constexpr const char* kFinishedColour = "#2c5d9c";
// The release chart draws at most this many rows of report.releases; UsageReportHtml adds a note
// when there are more.
constexpr std::size_t kChartReleases = 30;

constexpr const char* kStyle = R"(
body { font-family: sans-serif; margin: 2em auto; max-width: 1000px; color: #222; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.15em; margin-top: 1.8em; }
p.summary { font-size: 1.05em; }
p.note { color: #555; font-size: 0.9em; }
svg { display: block; }
svg text { font-family: sans-serif; font-size: 11px; fill: #333; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em 0; font-size: 0.9em; }
caption { text-align: left; font-weight: bold; padding: 0.3em 0; white-space: nowrap; }
th, td { border-bottom: 1px solid #ddd; padding: 0.25em 0.8em; }
td { white-space: nowrap; }
th { background: #f0f3f7; text-align: left; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
)";

// Formats with one decimal, e.g. 12.345 gives "12.3"; every coordinate and percentage on the page
// goes through here.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A step of 1, 2 or 5 times a power of ten, at least 1, so that about four steps reach top.
double NiceStep(double top) {
    // Example: top 37 gives rough 9.25 and power 1; factors 1, 2 and 5 fall short, so the step is
    // 10. Top 1234 gives rough 308.5, power 100 and step 500. Top 0 is lifted to rough 1, so the
    // step is 1 and never 0.
    const double rough = std::max(top / 4.0, 1.0);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double factor : {1.0, 2.0, 5.0, 10.0})
        if (factor * power >= rough) return factor * power;
    return 10.0 * power;
}

// The anchor is the SVG text-anchor ("start", "middle" or "end"), and y is the text's baseline.
std::string Text(double x, double y, const std::string& text, const char* anchor = "start") {
    return "<text x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" text-anchor=\"" + anchor + "\">" +
           HtmlText(text) + "</text>";
}

// The tooltip goes into a <title> child element, which SVG viewers show on hover.
std::string Rect(double x, double y, double width, double height, const char* colour,
                 const std::string& tooltip) {
    return "<rect x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" + Number(width) +
           "\" height=\"" + Number(height) + "\" fill=\"" + colour + "\"><title>" +
           HtmlText(tooltip) + "</title></rect>";
}

std::string Line(double x1, double y1, double x2, double y2, const char* colour) {
    return "<line x1=\"" + Number(x1) + "\" y1=\"" + Number(y1) + "\" x2=\"" + Number(x2) +
           "\" y2=\"" + Number(y2) + "\" stroke=\"" + colour + "\"/>";
}

// The viewBox matches the width and height, so one SVG unit is one pixel; the label is escaped and
// becomes the chart's aria-label.
std::string SvgOpen(int height, const std::string& label) {
    return "<svg width=\"" + std::to_string(kWidth) + "\" height=\"" + std::to_string(height) +
           "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(height) +
           "\" role=\"img\" aria-label=\"" + HtmlText(label) + "\">\n";
}

// Horizontal grid lines with their values, for a plot between top and bottom.
std::string Grid(double left, double right, double top, double bottom, double maximum,
                 double step) {
    std::string svg;
    // Running to maximum + step / 2 rather than maximum keeps the top line even when adding up the
    // step in floating point lands just above maximum. Example: maximum 40, step 10 draws lines at
    // 0, 10, 20, 30 and 40, with 0 at bottom and 40 at top. Callers keep maximum at one step or
    // more, so the division never divides by zero.
    for (double value = 0; value <= maximum + step / 2; value += step) {
        const double y = bottom - (bottom - top) * value / maximum;
        // The zero line is darker so that it reads as the axis.
        svg += Line(left, y, right, y, value == 0 ? "#888" : "#e4e4e4");
        char label[32];
        std::snprintf(label, sizeof label, "%.0f", value);
        svg += Text(left - 6, y + 4, label, "end") + "\n";
    }
    return svg;
}

// The two swatches use the same colours as the day chart's bars, 130 units apart.
std::string Legend(double x, double y) {
    return Rect(x, y - 9, 12, 10, kBegunColour, "launches begun") +
           Text(x + 16, y, "launches begun") +
           Rect(x + 130, y - 9, 12, 10, kFinishedColour, "downloads finished") +
           Text(x + 146, y, "downloads finished") + "\n";
}

std::string DayChart(const UsageReport& report) {
    const double left = 50, right = kWidth - 20, top = 30, bottom = 250;
    std::uint64_t most = 0;
    for (const DayStats& day : report.days) most = std::max(most, day.begun);
    const double step = NiceStep(static_cast<double>(most));
    // Rounds the largest count up to whole steps, at least one: most 37 gives step 10 and maximum
    // 40; most 0 gives step 1 and maximum 1, so bar heights never divide by zero. Only begun
    // counts are looked at, because finished counts only launches begun that day and so never
    // exceeds begun.
    const double maximum = step * std::max(1.0, std::ceil(static_cast<double>(most) / step));
    std::string svg = SvgOpen(280, "Launches begun and downloads finished per day") +
                      Grid(left, right, top, bottom, maximum, step) + Legend(right - 290, 16);
    const double slot = (right - left) / static_cast<double>(report.days.size());
    // Labels every nth day so that at most 15 dates appear: 31 days gives every 3 (11 labels), 60
    // days gives every 4 (15 labels).
    const std::size_t every = (report.days.size() + 14) / 15;
    for (std::size_t i = 0; i < report.days.size(); ++i) {
        const DayStats& day = report.days[i];
        const double x = left + slot * static_cast<double>(i);
        // Each bar takes 40% of its day's slot. Begun starts at 10% of the slot and finished at
        // 50%, so the two stand side by side with gaps between days.
        const double bar = slot * 0.4;
        const std::string date = DayText(day.day);
        for (const auto& [count, colour, offset, what] :
             {std::tuple{day.begun, kBegunColour, 0.1, "launches begun"},
              std::tuple{day.finished, kFinishedColour, 0.5, "downloads finished"}}) {
            const double height = (bottom - top) * static_cast<double>(count) / maximum;
            svg += Rect(x + slot * offset, bottom - height, bar, height, colour,
                        date + ": " + std::to_string(count) + " " + what);
        }
        // Drops the first five characters of DayText's date to keep axis labels short.
        if (i % every == 0) svg += Text(x + slot / 2, bottom + 16, date.substr(5), "middle");
        svg += "\n";
    }
    return svg + "</svg>\n";
}

std::string ReleaseChart(const UsageReport& report) {
    const std::size_t rows = std::min(report.releases.size(), kChartReleases);
    const double left = 230, right = kWidth - 150, rowHeight = 24, top = 10;
    // The chart grows by one row height per release, plus room for the percent labels under the
    // plot.
    const int height = static_cast<int>(top + rowHeight * static_cast<double>(rows) + 30);
    std::string svg = SvgOpen(height, "Completion rate per release");
    const double bottom = top + rowHeight * static_cast<double>(rows);
    // Vertical guide lines at 0, 25, 50, 75 and 100 percent.
    for (int percent = 0; percent <= 100; percent += 25) {
        const double x = left + (right - left) * percent / 100.0;
        svg += Line(x, top, x, bottom, percent == 0 ? "#888" : "#e4e4e4") +
               Text(x, bottom + 16, std::to_string(percent) + "%", "middle") + "\n";
    }
    for (std::size_t i = 0; i < rows; ++i) {
        const ReleaseStats& stats = report.releases[i];
        const double y = top + rowHeight * static_cast<double>(i);
        // A release with no launches begun gets rate 0 instead of a division by zero. Example: 45
        // finished of 60 begun gives rate 0.75, a bar three quarters of the width and the text
        // "75.0% (45 of 60)".
        const double rate = stats.begun == 0 ? 0.0
                                             : static_cast<double>(stats.finished) /
                                                   static_cast<double>(stats.begun);
        // Product and release are shortened with BoundedText to 24 and 12 so the name fits the
        // 230-unit left margin.
        const std::string name =
            BoundedText(stats.product, 24) + " " + BoundedText(stats.release, 12);
        const std::string value = Number(rate * 100.0) + "% (" + std::to_string(stats.finished) +
                                  " of " + std::to_string(stats.begun) + ")";
        // The value text starts 6 units right of the bar's end; the 150-unit right margin leaves
        // room for it when the rate is 100%.
        svg += Text(left - 8, y + 16, name, "end") +
               Rect(left, y + 5, (right - left) * rate, rowHeight - 8, kFinishedColour,
                    name + ": " + value) +
               Text(left + (right - left) * rate + 6, y + 16, value) + "\n";
    }
    return svg + "</svg>\n";
}

std::string DurationChart(const UsageReport& report) {
    const double left = 50, right = kWidth - 20, top = 20, bottom = 200;
    std::uint64_t most = 0;
    for (const DurationBucket& bucket : report.durations) most = std::max(most, bucket.count);
    const double step = NiceStep(static_cast<double>(most));
    // Same rounding as in DayChart, over the bucket counts.
    const double maximum = step * std::max(1.0, std::ceil(static_cast<double>(most) / step));
    std::string svg = SvgOpen(230, "Duration of finished downloads") +
                      Grid(left, right, top, bottom, maximum, step);
    const double slot = (right - left) / static_cast<double>(report.durations.size());
    for (std::size_t i = 0; i < report.durations.size(); ++i) {
        const DurationBucket& bucket = report.durations[i];
        const double x = left + slot * static_cast<double>(i);
        const double height = (bottom - top) * static_cast<double>(bucket.count) / maximum;
        // Each bucket's bar takes the middle 70% of its slot; its count is written above the bar
        // and its label below the axis.
        svg += Rect(x + slot * 0.15, bottom - height, slot * 0.7, height, kFinishedColour,
                    bucket.label + ": " + std::to_string(bucket.count) + " downloads") +
               Text(x + slot / 2, bottom - height - 4, std::to_string(bucket.count), "middle") +
               Text(x + slot / 2, bottom + 16, bucket.label, "middle") + "\n";
    }
    return svg + "</svg>\n";
}

// The table name is used as the element id. Number cells get class "number", which kStyle
// right-aligns with tabular digits.
std::string HtmlTable(const ReportTable& table) {
    std::string html = "<table id=\"" + HtmlText(table.name) + "\">\n<caption>" +
                       HtmlText(table.title) + "</caption>\n<thead><tr>";
    for (const std::string& column : table.columns) html += "<th>" + HtmlText(column) + "</th>";
    html += "</tr></thead>\n<tbody>\n";
    for (const auto& row : table.rows) {
        html += "<tr>";
        for (const ReportCell& cell : row) {
            html += cell.kind == ReportCell::Kind::Text ? "<td>" : "<td class=\"number\">";
            html += HtmlText(DisplayText(cell)) + "</td>";
        }
        html += "</tr>\n";
    }
    return html + "</tbody>\n</table>\n";
}

}  // namespace

std::string HtmlText(const std::string& text) {
    std::string out;
    // SafeText runs first and the escaping after it, so every character SafeText leaves is
    // escaped. Escaping both quote characters lets the result go into attribute values as well as
    // content.
    for (const char c : SafeText(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string UsageReportHtml(const UsageReport& report, const std::vector<ReportTable>& tables) {
    const std::string title =
        "Usage report " + DayText(report.window.since) + " to " + DayText(report.window.until);
    // The security policy (default-src 'none') blocks every fetch, while style-src 'unsafe-inline'
    // keeps the page's own <style> working. The 24 hours in the note is fixed text, not built from
    // kLaunchMatchLimit.
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\"/>\n<title>" +
        HtmlText(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>" +
        HtmlText(title) + "</h1>\n<p class=\"summary\">" + HtmlText(SummaryLine(report)) +
        "</p>\n<p class=\"note\">A launch begins with its \"begin\" event in the window; it "
        "finished when a \"success\" of the same product, release and machine follows within 24 "
        "hours. Durations are those the launcher reports, from fetching the release index to the "
        "end of the download.</p>\n";
    html += "<h2>Launches and completions per day</h2>\n" + DayChart(report);
    html += "<h2>Completion rate per release</h2>\n" + ReleaseChart(report);
    // Tells the reader that the chart stopped at kChartReleases while the table lists all
    // releases.
    if (report.releases.size() > kChartReleases)
        html += "<p class=\"note\">The first " + std::to_string(kChartReleases) +
                " releases; all are in the table below.</p>\n";
    html += "<h2>Duration of finished downloads</h2>\n" + DurationChart(report);
    html += "<h2>Tables</h2>\n";
    for (const ReportTable& table : tables) html += HtmlTable(table);
    return html + "</body>\n</html>\n";
}

void WriteHtmlReport(const UsageReport& report, const std::vector<ReportTable>& tables,
                     const std::filesystem::path& file) {
    // Binary mode writes "\n" as it stands on every platform, and trunc replaces an older report.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << UsageReportHtml(report, tables);
    // Closing before the check means a failure while flushing the last data is seen too. A file
    // that failed to open leaves the stream failed, so the same check throws.
    out.close();
    if (!out) throw PublisherError("cannot write " + file.string());
}
