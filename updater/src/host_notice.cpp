// The notices to the host: the new version's parameter and one IPC exchange.
#include <cstring>
#include <string>

#include "check_support.h"
#include "common/ipc_channel.h"
#include "common/md_object.h"
#include "common/text_cut.h"
#include "easy_kvl.h"
#include "strova/easy_xml.h"
#include "updater/version_check.h"

namespace updater {

std::string NewVersionParam(IEasyXML &prototype, const rscProject &description,
                            const std::vector<const rscModule *> &new_modules,
                            const std::vector<const rscModule *> &updated_modules) {
  QZVerionFeature feature{};
  CopyCut(feature.project, description.project);
  CopyCut(feature.version, description.version);
  feature.feature_list = description.feature_list;
  feature.vec_version_bind = description.vec_version_bind;
  feature.vec_mod_new.reserve(new_modules.size());
  for (const rscModule *module : new_modules) {
    if (module) feature.vec_mod_new.push_back(*module);
  }
  feature.vec_mod_update.reserve(updated_modules.size());
  for (const rscModule *module : updated_modules) {
    if (module) feature.vec_mod_update.push_back(*module);
  }
  const std::unique_ptr<IEasyXML> xml(prototype.Clone());
  if (!xml) return {};
  int len = 0;
  char *text = xml->ToText(&md::class_of<QZVerionFeature>(), &feature, true, &len);
  if (!text) return {};
  std::string param(text, len > 0 ? static_cast<size_t>(len) : 0);
  xml->FreeText(text);
  return param;
}

namespace {

// Frees an IPC reply when the scope ends.
struct IpcText {
  ~IpcText() { CEasyIpc::FreeMessage(text); }
  char *text = nullptr;
  int length = 0;
};

}  // namespace

NoticeReply SendNotice(IStrovaRoot *root, CEasyIpc &ipc, int32_t *counter, int msg,
                       const std::string &param, int timeout_sec) {
  NoticeReply reply;
  QZIpcMsg notice{};
  notice.id = counter ? ++*counter : 0;
  notice.msg = static_cast<IpcMsgId>(msg);
  notice.param = param;
  const std::unique_ptr<IEasyXML> xml = NewXmlObject(root);
  std::string request;
  {
    CEasyKvl writer(xml.get());
    const char *text = writer.Encode({&md::class_of<QZIpcMsg>(), &notice});
    if (!text) return reply;
    request.assign(text, static_cast<size_t>(writer.GetTextLen()));
  }
  // The serving side sees one view of the area: a longer text would arrive
  // cut, without the exchange number its reply must carry.
  if (request.size() + 1 + sizeof(uint64_t) > CEasyIpc::kReaderView) return reply;

  IpcText answer;
  answer.text = ipc.Request(request.c_str(), &answer.length, timeout_sec);
  if (!answer.text) return reply;
  reply.replied = true;
  if (answer.length <= 0) return reply;
  // Decoded in place: the reply holds its NUL past the length.
  md::md_object decoded;
  md::md_object_guard release(&decoded);
  CEasyKvl reader(xml.get());
  reader.Decode(&decoded, root, answer.text, answer.length);
  if (decoded.cls == &md::class_of<QZIpcMsg>() && decoded.obj) {
    reply.is_msg = true;
    reply.msg = static_cast<const QZIpcMsg *>(decoded.obj)->msg;
  }
  return reply;
}

}  // namespace updater
