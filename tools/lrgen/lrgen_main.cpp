// lrgen <grammar> [--lr1] [--text <file>] [--source <file> --name <symbol>]
//       [--piece-size <bytes>] [-v]
// Builds LALR(1) tables (canonical LR(1) with --lr1) for the grammar and
// writes the table text and/or the C++ source embedding it. Exits 1 on a
// bad grammar, a conflict or a write failure; an output is never left
// half-written.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lrgen.h"

namespace {

bool ReadWhole(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Written beside the target, then renamed over it, so a failed run never
// leaves a half-written output for the build to pick up.
bool WriteWhole(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

int Usage() {
  fprintf(stderr,
          "usage: lrgen <grammar> [--lr1] [--text <file>] [--source <file> --name <symbol>] "
          "[--piece-size <bytes>] [-v]\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string grammar_path, text_path, source_path, name;
  lrgen::Method method = lrgen::Method::kLalr1;
  size_t piece_size = 24576;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--lr1") {
      method = lrgen::Method::kLr1;
    } else if (arg == "-v") {
      verbose = true;
    } else if (arg == "--text" && has_value) {
      text_path = argv[++i];
    } else if (arg == "--source" && has_value) {
      source_path = argv[++i];
    } else if (arg == "--name" && has_value) {
      name = argv[++i];
    } else if (arg == "--piece-size" && has_value) {
      piece_size = strtoul(argv[++i], nullptr, 10);
    } else if (grammar_path.empty() && arg[0] != '-') {
      grammar_path = arg;
    } else {
      return Usage();
    }
  }
  if (grammar_path.empty() || (!source_path.empty() && name.empty()) || piece_size == 0) {
    return Usage();
  }
  std::string text, error;
  if (!ReadWhole(grammar_path, &text)) {
    fprintf(stderr, "lrgen: cannot read %s\n", grammar_path.c_str());
    return 1;
  }
  lrgen::Grammar grammar;
  if (!lrgen::ParseGrammar(text, &grammar, &error)) {
    fprintf(stderr, "lrgen: %s: %s\n", grammar_path.c_str(), error.c_str());
    return 1;
  }
  lrgen::Tables tables;
  if (!lrgen::BuildTables(grammar, method, &tables, &error)) {
    fprintf(stderr, "lrgen: %s: conflicts:\n%s", grammar_path.c_str(), error.c_str());
    return 1;
  }
  std::string table_text = lrgen::WriteTableText(grammar, tables);
  if (!text_path.empty() && !WriteWhole(text_path, table_text)) {
    fprintf(stderr, "lrgen: cannot write %s\n", text_path.c_str());
    return 1;
  }
  if (!source_path.empty() &&
      !WriteWhole(source_path, lrgen::WriteEmbeddedSource(table_text, name, piece_size))) {
    fprintf(stderr, "lrgen: cannot write %s\n", source_path.c_str());
    return 1;
  }
  if (verbose) {
    int counts[3] = {0, 0, 0};
    for (const lrgen::Action &a : tables.actions) ++counts[static_cast<int>(a.type)];
    printf("lrgen: %d states, %zu transitions (%d shift, %d reduce, %d accept), %zu bytes\n",
           tables.state_count, tables.actions.size(), counts[0], counts[1], counts[2],
           table_text.size());
  }
  return 0;
}
