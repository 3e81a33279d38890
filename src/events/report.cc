// The event report: every file with its hash and the state of its copy on
// each Location, as CSV or JSON.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/helpers.h"
#include "events/events.h"

namespace quillstow::backup {

using core::Json;

void to_json(Json& j, const ReportFile& f) {
  j = Json{{"card", f.Card}};
  core::setOmitEmpty(j, "owner", f.Owner);
  j["path"] = f.Path;
  if (f.StoredAs != f.Path) core::setOmitEmpty(j, "storedAs", f.StoredAs);
  j["size"] = f.Size;
  j[kHashColumn] = f.Hash;
  core::JsonMap copies = core::JsonMap::object();
  for (const auto& [label, status] : f.Copies)
    copies[label] = status;
  j["copies"] = copies;
  core::JsonMap paths = core::JsonMap::object();
  for (const auto& [label, path] : f.Paths)
    paths[label] = path;
  j["paths"] = paths;
}

std::string csvField(const std::string& s) {
  if (s.empty()) return s;
  // trimSpace moves the view's start past leading Unicode white space, so a
  // moved start means the field begins with some.
  bool leadingSpace = core::trimSpace(s).data() != s.data();
  bool quote = leadingSpace || s == "\\." || s.find_first_of(",\"\r\n") != std::string::npos;
  if (!quote) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

struct report {
  Event event;
  std::optional<CloseSummary> lastCheck;
  std::vector<ReportFile> files;
  std::vector<Incident> incidents;
};

void to_json(Json& j, const report& r) {
  j = Json{{"event", r.event}};
  if (r.lastCheck) j["lastCheck"] = Json(*r.lastCheck);
  j["hashAlgorithm"] = kHashColumn;
  j["files"] = r.files.empty() ? Json::array() : Json(r.files);
  j["incidents"] = r.incidents.empty() ? Json::array() : Json(r.incidents);
}

// A copy's path below its Location's folder: what a reader finds on the
// drive, wherever it is mounted.
std::string onDrive(const std::string& dest, const std::string& root) {
  if (!root.empty() && dest.size() > root.size() + 1 && dest.compare(0, root.size(), root) == 0 &&
      dest[root.size()] == '/') {
    return dest.substr(root.size() + 1);
  }
  return dest;
}

std::string csvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += csvField(fields[i]);
  }
  out += '\n';
  return out;
}

}  // namespace

std::string Events::ExportReport(const core::Ctx& ctx, int64_t eventID, const std::string& format) {
  report r;
  r.event = GetEvent(ctx, eventID);
  // Location labels in the order they first appear: the CSV's columns.
  std::vector<std::string> columns;
  {
    store::Conn c = cat_.db().hold(ctx);
    // The file id right after card label and path keeps two files recorded
    // under one card label and path (changed between two insertions) apart,
    // so each becomes one entry of its own.
    auto rows = c.query(
        "SELECT f.id, f.card_label, coalesce(ec.owner, ''), f.rel_path, f.size, f.hash, "
        "coalesce(l.label, ''), "
        "CASE WHEN cp.status IN ('removed', 'removing') AND cp.error = ?2 THEN 'failed' "
        "     ELSE coalesce(cp.status, '') END, f.dest_rel, coalesce(cp.dest_path, ''), "
        "coalesce(l.root_path, '') "
        "FROM files f "
        "LEFT JOIN event_cards ec ON ec.event_id = f.event_id AND ec.card_id = f.card_id "
        "LEFT JOIN copies cp ON cp.file_id = f.id "
        "LEFT JOIN locations l ON l.id = cp.location_id "
        "WHERE f.event_id = ?1 "
        "ORDER BY f.card_label, f.rel_path, f.id, l.label",
        eventID, kRemovedNeverThere);
    int64_t current = 0;
    while (rows.next()) {
      int64_t fileID = rows.i64(0);
      if (r.files.empty() || fileID != current) {
        current = fileID;
        ReportFile f;
        f.Card = rows.text(1);
        f.Owner = rows.text(2);
        f.Path = rows.text(3);
        f.Size = rows.i64(4);
        f.Hash = rows.text(5);
        f.StoredAs = rows.text(8);
        r.files.push_back(std::move(f));
      }
      std::string label = rows.text(6);
      if (label.empty()) continue;
      if (std::find(columns.begin(), columns.end(), label) == columns.end()) {
        columns.push_back(label);
      }
      r.files.back().Copies[label] = rows.text(7);
      r.files.back().Paths[label] = onDrive(rows.text(9), rows.text(10));
    }
  }
  r.lastCheck = lastCheck(eventID);
  r.incidents = Incidents(ctx, eventID);

  if (format != "csv") return core::encodeJsonIndent(Json(r));
  // Each Location gives two columns: its copy's status, then the copy's
  // path on that drive.
  std::vector<std::string> header = {"card", "owner", "path", "size", kHashColumn};
  for (const std::string& label : columns) {
    header.push_back(label);
    header.push_back(label + " path");
  }
  std::string out = csvRecord(header);
  for (const ReportFile& f : r.files) {
    std::vector<std::string> row = {f.Card, f.Owner, f.Path, std::to_string(f.Size), f.Hash};
    for (const std::string& label : columns) {
      auto it = f.Copies.find(label);
      row.push_back(it == f.Copies.end() ? "" : it->second);
      auto p = f.Paths.find(label);
      row.push_back(p == f.Paths.end() ? "" : p->second);
    }
    out += csvRecord(row);
  }
  // The incidents follow the files as a table of their own, after an empty
  // line, so a reader of the files' table meets nothing else in it.
  if (!r.incidents.empty()) {
    out += '\n';
    out += csvRecord({"at", "incident", "what happened"});
    for (const Incident& i : r.incidents)
      out += csvRecord({i.At, i.Kind, i.Text});
  }
  return out;
}

}  // namespace quillstow::backup
