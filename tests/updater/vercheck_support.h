// Helpers of the version check's tests: the process's root with every record
// package registered, records as kvl text, scripted HTTP answers, and the
// count of open descriptors.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "datamodel/packages.h"
#include "easy_kvl.h"
#include "easy_xml.h"
#include "xml_text.h"
#include "loopback_bind.h"
#include "strova/metadata.h"
#include "strova/root.h"

namespace vercheck_test {

// The process's root (every test of the program shares it: the XML layer
// keeps the first root it meets), with the packages registered once;
// registering one already there is left alone.
inline IStrovaRoot *Root() {
  static IStrovaRoot *const root = [] {
    IStrovaRoot *r = nullptr;
    __strova_create(&r, "strova.xml");
    IMetaDataManager *metadata = r ? r->GetMetaDataManager() : nullptr;
    for (const md::md_package *package : datamodel::Packages()) {
      if (metadata && !metadata->FindPackage(package->name)) metadata->RegisterPackage(package);
    }
    return r;
  }();
  return root;
}

inline std::unique_ptr<IEasyXML> NewXml() {
  IEasyXML *raw = nullptr;
  if (!NewEasyXML(Root(), &raw)) return nullptr;
  return std::unique_ptr<IEasyXML>(raw);
}

// The record as kvl text, without a line end.
template <class R>
std::string KvlText(const R &record) {
  const std::unique_ptr<IEasyXML> xml = NewXml();
  CEasyKvl writer(xml.get());
  const char *text = writer.Encode({&md::class_of<R>(), const_cast<R *>(&record)});
  return text ? text : "";
}

// The record a kvl text decodes to; false unless it is an R.
template <class R>
bool FromKvl(std::string text, R *out) {
  const std::unique_ptr<IEasyXML> xml = NewXml();
  CEasyKvl reader(xml.get());
  md::md_object rec;
  md::md_object_guard release(&rec);
  reader.Decode(&rec, Root(), text.data(), static_cast<int>(text.size()));
  return rec.cls == &md::class_of<R>() && rec.obj && rec.cls->copy_record(out, rec.obj);
}

// The record as an XML document (element form); empty when it cannot be
// written.
template <class R>
std::string XmlText(const R &record) {
  return testsupport::XmlTextOf(NewXml().get(), md::class_of<R>(), &record);
}

// An HTTP response with a Content-Length.
inline std::string HttpResponse(const std::string &body, const std::string &status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

inline int OpenDescriptors() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// A loopback port bound and never listened on, so a connect to it is refused
// and no other test can take the port meanwhile.
class DeadPort {
 public:
  DeadPort() : fd_(testsupport::BindLoopback(&port_)) {}
  ~DeadPort() {
    if (fd_ >= 0) close(fd_);
  }
  DeadPort(const DeadPort &) = delete;
  DeadPort &operator=(const DeadPort &) = delete;
  bool Valid() const { return fd_ >= 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_;
};

}  // namespace vercheck_test
