// The stand-in server's table of received lines (tb_recv_line), read back
// in id order by a test.
#pragma once

#include <string>
#include <vector>

#include "common/easy_sqlite.h"
#include "md_packages/devserver_rec.h"

struct Recorded {
  int conn;
  std::string cls;
  int batch;  // 0 for a line that is neither a batch nor one of its records
  std::string line;
};

inline std::vector<Recorded> ReadRecording(const char *path = "devserver.db") {
  CEasySqlite store(nullptr);
  std::vector<Recorded> rows;
  if (!store.Open(path, false, true, false)) return rows;
  int count = 0;
  md::md_object *objects =
      store.Select(&count, "tb_recv_line", &md::class_of<DevRecvLine>(), "*", "1 ORDER BY id");
  for (int i = 0; i < count; ++i) {
    const auto *row = static_cast<const DevRecvLine *>(objects[i].obj);
    rows.push_back({row->conn, row->cls, row->batch, row->line});
  }
  md::release_objects(objects, count);
  store.Close();
  return rows;
}
