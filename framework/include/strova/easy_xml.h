// Records as XML text and files (element or attribute form), and XML read
// back into a new record of the class the root element names.
#pragma once

#include <string>

#include "md/md.h"

class IStrovaRoot;

struct EasyXMLResult {
  char version[64];  // the declaration's values, without quotes
  char encoding[64];
  char standalong[32];
  char root_name[64];
  void *record;  // owned by the result until taken or freed
  const md::md_class *md_class;
};

// Optional hook around loads and saves.
class IEasyXMLFilter {
 public:
  // The bytes of a load pass through here first.
  virtual bool Decode(const char *text, int len, std::string *out) = 0;
  // A saved file is handed here; false fails the save.
  virtual bool ProcessFile(const char *path) = 0;

 protected:
  ~IEasyXMLFilter() = default;
};

// Operations are declared in slot order.
class IEasyXML {
 public:
  virtual ~IEasyXML() = default;
  virtual IEasyXML *Clone() = 0;
  // Frees a text from ToText or ToTextFragment.
  virtual void FreeText(char *text) = 0;
  virtual void SetStyleSheet(const char *href) = 0;
  virtual void SetEncoding(const char *name) = 0;
  virtual bool SetFilter(IEasyXMLFilter *filter) = 0;
  virtual bool LoadFile(const char *path) = 0;
  virtual bool LoadText(const char *text, int len) = 0;
  virtual char *ToText(const md::md_class *cls, const void *record, bool attribute_form,
                       int *len) = 0;
  virtual char *ToTextFragment(const md::md_class *cls, const void *record, bool attribute_form,
                               const char *element, int depth, int *len) = 0;
  virtual bool SaveFile(const char *path, const md::md_class *cls, const void *record,
                        bool attribute_form, bool safe) = 0;
  virtual bool SaveFileByName(const char *path, const char *class_name, const void *record,
                              bool attribute_form, bool safe) = 0;
  // Copies the result out and clears it; the caller owns the record.
  virtual bool TakeResult(EasyXMLResult *out) = 0;
  virtual bool FreeResult() = 0;
  virtual bool FileExists(const char *path) = 0;
  virtual EasyXMLResult *GetResult() = 0;
  virtual int GetLoadState() = 0;
  virtual const char *GetLoadText() = 0;
  virtual bool Reserved18() = 0;
  virtual int Reserved19() = 0;
};

// Root slot 4 of the shared framework library.
class IEasyXMLFactory {
 public:
  virtual ~IEasyXMLFactory() = default;
  // A new object, destroyed by the caller.
  virtual IEasyXML *CreateEasyXML(const char *owner_name) = 0;
};
