// A record of about twenty fields of mixed kinds, written and read back as a
// kvl line, as XML (element form) and, as the yardstick, as JSON through
// RapidJSON with the same names and values. BM_CodecRatios runs the three in
// turns and reports json_time / kvl_time and json_time / xml_time: 1 or more
// means as fast as the yardstick or faster.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "common/guid_md5_base64.h"
#include "common/md_object.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "md_packages/bench_pkg.h"
#include "strova/metadata.h"
#include "strova/root.h"

namespace {

// Builds the root once, on the first call, from "strova.xml" and registers the bench package's
// metadata with it. The lambda runs as a function-local static initializer, so later calls, from
// any thread, return the same pointer.
IStrovaRoot *Root() {
  static IStrovaRoot *const root = [] {
    IStrovaRoot *r = nullptr;
    __strova_create(&r, "strova.xml");
    r->GetMetaDataManager()->RegisterPackage(&bench_pkg::package());
    return r;
  }();
  return root;
}

// Fixed values for every field. size is 3,000,000,000, above the int32 range, which is why Json
// writes it with Uint. name and description hold quotes, a comma, a semicolon, '=', '&' and angle
// brackets, characters each text format must escape.
BenchRecord Sample() {
  BenchRecord r{};
  r.id = 123456;
  r.size = 3000000000u;
  r.delta = -42;
  r.level = -3;
  r.port = 8080;
  r.b_online = true;
  r.ratio = 0.125;
  r.t_start = 1700000000;
  r.t_end = 1700003600;
  std::strcpy(r.name, "module \"main\"");
  std::strcpy(r.path, "./bin/plugins/render.so");
  std::strcpy(r.md5, "0123456789ABCDEF0123456789ABCDEF");
  r.description = "A line of text, with a comma; and = signs & <tags>.";
  r.note = "second text";
  r.guid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  r.color = BENCH_BLUE;
  r.flags = static_cast<BenchFlags>(BENCH_F_READ | BENCH_F_EXEC);
  r.count = 17;
  r.score = 98.5;
  r.tag = "release";
  return r;
}

// One record, its class metadata and one IEasyXML object, shared by all three round trips. Each
// round trip returns true when it produced a result, and the benchmarks feed that to
// DoNotOptimize.
struct Codecs {
  const md::md_class &cls = md::class_of<BenchRecord>();
  BenchRecord source = Sample();
  std::unique_ptr<IEasyXML> xml;
  Codecs() {
    IEasyXML *raw = nullptr;
    NewEasyXML(Root(), &raw);
    xml.reset(raw);
  }

  // Encodes with one CEasyKvl and copies the text into a std::string. A second CEasyKvl then
  // decodes that copy into a fresh md_object. Success means Decode left an object in out.
  bool Kvl() {
    CEasyKvl writer(xml.get());
    const char *text = writer.Encode({&cls, &source});
    if (!text) return false;
    std::string line(text);
    CEasyKvl reader(xml.get());
    md::md_object out;
    reader.Decode(&out, Root(), line.data(), static_cast<int>(line.size()));
    // Read before Release, which gives up the decoded object.
    const bool ok = out.obj != nullptr;
    out.Release();
    return ok;
  }

  // Writes the record as element-form text and parses it back with LoadText. The text is freed
  // before the result is checked, and FreeResult's return value counts toward success.
  bool Xml() {
    int len = 0;
    char *text = xml->ToText(&cls, &source, false, &len);
    if (!text) return false;
    const bool loaded = xml->LoadText(text, len);
    xml->FreeText(text);
    return loaded && xml->FreeResult();
  }

  // Writes the same fields as the other two formats under the same names, plus a leading "class"
  // key, then parses the buffer back into a heap-allocated record. The guid goes out as text and
  // comes back through CEasyGuidText::Parse.
  bool Json() {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    char guid[40];
    std::strcpy(guid, CEasyGuidText(false).ToText(source.guid));
    w.StartObject();
    w.Key("class");
    w.String("BenchRecord");
    w.Key("id");
    w.Int(source.id);
    w.Key("size");
    w.Uint(source.size);
    w.Key("delta");
    w.Int(source.delta);
    w.Key("level");
    w.Int(source.level);
    w.Key("port");
    w.Uint(source.port);
    w.Key("b_online");
    w.Bool(source.b_online);
    w.Key("ratio");
    w.Double(source.ratio);
    w.Key("t_start");
    w.Int(source.t_start);
    w.Key("t_end");
    w.Int(source.t_end);
    w.Key("name");
    w.String(source.name);
    w.Key("path");
    w.String(source.path);
    w.Key("md5");
    w.String(source.md5);
    w.Key("description");
    w.String(source.description.c_str());
    w.Key("note");
    w.String(source.note.c_str());
    w.Key("guid");
    w.String(guid);
    w.Key("color");
    w.Int(source.color);
    w.Key("flags");
    w.Int(source.flags);
    w.Key("count");
    w.Int(source.count);
    w.Key("score");
    w.Double(source.score);
    w.Key("tag");
    w.String(source.tag.c_str());
    w.EndObject();

    rapidjson::Document d;
    d.Parse(buffer.GetString(), buffer.GetSize());
    if (d.HasParseError() || !d.IsObject()) return false;
    auto r = std::make_unique<BenchRecord>();
    // Copies at most size - 1 bytes into the fixed array, so the array's final byte is never
    // written by this copy.
    auto text = [&](const char *key, char *out, size_t size) {
      const auto &v = d[key];
      std::strncpy(out, v.GetString(), size - 1);
    };
    r->id = d["id"].GetInt();
    r->size = d["size"].GetUint();
    r->delta = d["delta"].GetInt();
    // level and port are narrowed back to their 16-bit field types after being read as int and
    // unsigned.
    r->level = static_cast<int16_t>(d["level"].GetInt());
    r->port = static_cast<uint16_t>(d["port"].GetUint());
    r->b_online = d["b_online"].GetBool();
    r->ratio = d["ratio"].GetDouble();
    r->t_start = d["t_start"].GetInt();
    r->t_end = d["t_end"].GetInt();
    text("name", r->name, sizeof r->name);
    text("path", r->path, sizeof r->path);
    text("md5", r->md5, sizeof r->md5);
    r->description = d["description"].GetString();
    r->note = d["note"].GetString();
    r->guid = CEasyGuidText::Parse(d["guid"].GetString());
    r->color = static_cast<BenchColor>(d["color"].GetInt());
    r->flags = static_cast<BenchFlags>(d["flags"].GetInt());
    r->count = d["count"].GetInt();
    r->score = d["score"].GetDouble();
    r->tag = d["tag"].GetString();
    // Only id is compared with the source; the other fields are decoded but not checked.
    return r->id == source.id;
  }
};

// Each round-trip benchmark builds its Codecs outside the timed loop, so root and XML setup are
// not counted.
void BM_KvlRoundTrip(benchmark::State &state) {
  Codecs c;
  for (auto _ : state) benchmark::DoNotOptimize(c.Kvl());
}
BENCHMARK(BM_KvlRoundTrip);

void BM_XmlRoundTrip(benchmark::State &state) {
  Codecs c;
  for (auto _ : state) benchmark::DoNotOptimize(c.Xml());
}
BENCHMARK(BM_XmlRoundTrip);

void BM_JsonRoundTrip(benchmark::State &state) {
  Codecs c;
  for (auto _ : state) benchmark::DoNotOptimize(c.Json());
}
BENCHMARK(BM_JsonRoundTrip);

// Runs f n times back to back and returns the elapsed steady-clock seconds. DoNotOptimize keeps
// each result alive.
template <class F>
double Seconds(F &&f, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(f());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration runs 200 of each codec in turn, so all three see the same machine state. For
// example, 2 ms total for JSON against 1 ms for kvl gives json_over_kvl = 2.0, meaning kvl was
// twice as fast.
void BM_CodecRatios(benchmark::State &state) {
  Codecs c;
  constexpr int kBatch = 200;
  double kvl = 0, xml = 0, json = 0;
  for (auto _ : state) {
    kvl += Seconds([&] { return c.Kvl(); }, kBatch);
    xml += Seconds([&] { return c.Xml(); }, kBatch);
    json += Seconds([&] { return c.Json(); }, kBatch);
  }
  state.counters["json_over_kvl"] = json / kvl;
  state.counters["json_over_xml"] = json / xml;
}
BENCHMARK(BM_CodecRatios)->Unit(benchmark::kMillisecond);

}  // namespace
