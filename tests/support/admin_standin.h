// What the administration tests share about the stand-in server: a root
// configuration made from the core's sample and pointed at it, and the
// requests it recorded.
#pragma once

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/easy_sqlite.h"
#include "md_packages/devserver_rec.h"
#include "temp_dir.h"

namespace testsupport {

struct AdminConfigFields {
  std::string caption;  // written byte for byte
  std::string project;  // names the single-instance lock: each test its own
  std::string master_login;
  std::string base_url;  // "http://127.0.0.1:PORT": every address of the sample goes there
  bool enable_tovix = false;
};

// The sample configuration (sample_path) with the fields replaced, written
// to path; false when the sample lacks one of them.
inline bool WriteAdminConfig(const std::string &sample_path, const std::string &path,
                             const AdminConfigFields &fields) {
  std::string text = ReadFile(sample_path);
  const std::pair<const char *, std::string> values[] = {
      {"caption", fields.caption},
      {"project", fields.project},
      {"master_login", fields.master_login},
      {"b_enable_tovix", fields.enable_tovix ? "true" : "false"}};
  for (const auto &[name, value] : values) {
    const std::string open = std::string("<") + name + ">";
    const size_t from = text.find(open);
    const size_t to = text.find(std::string("</") + name + ">");
    if (from == std::string::npos || to == std::string::npos || to < from) return false;
    text.replace(from + open.size(), to - from - open.size(), value);
  }
  const std::string sample_base = "http://127.0.0.1:8080";
  for (size_t at = text.find(sample_base); at != std::string::npos;
       at = text.find(sample_base, at + fields.base_url.size())) {
    text.replace(at, sample_base.size(), fields.base_url);
  }
  if (text.find(fields.base_url + "/api") == std::string::npos) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

struct Received {
  std::string cls;
  std::string path;
  std::string cookie;
  std::string line;
};

// Everything the stand-in recorded in its state file, in order.
inline std::vector<Received> ReadReceived(const std::string &db) {
  CEasySqlite store(nullptr);
  std::vector<Received> rows;
  if (!store.Open(db.c_str(), false, true, false)) return rows;
  int count = 0;
  md::md_object *objects =
      store.Select(&count, "tb_recv_line", &md::class_of<DevRecvLine>(), "*", "1 ORDER BY id");
  for (int i = 0; i < count; ++i) {
    const auto *row = static_cast<const DevRecvLine *>(objects[i].obj);
    rows.push_back({row->cls, row->path, row->cookie, row->line});
  }
  md::release_objects(objects, count);
  store.Close();
  return rows;
}

// The requests in the XML envelope (classes qz...), in order.
inline std::vector<Received> PostedRequests(const std::vector<Received> &rows) {
  std::vector<Received> out;
  for (const Received &row : rows) {
    if (row.cls.rfind("qz", 0) == 0) out.push_back(row);
  }
  return out;
}

// The stand-in's switches for a host-update road: the library and its build
// known by MD5, download in fragments, close waited for, a ZIP backup. Roads
// append what their own version needs.
inline std::vector<std::string> HostUpdateSwitches(const std::string &library_md5) {
  return {
      "--sleep-conn",     "1",         "--ipc-timeout", "20",        "--allow-mode",    "4",
      "--tovix-md5",      library_md5, "--tovix-hist",  library_md5, "--download-mode", "1",
      "--max-wait-close", "60",        "--backup-type", "2",         "--backup-dir",    "backup"};
}

}  // namespace testsupport
