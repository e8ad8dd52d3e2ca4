// What the benchmarks that run the administration program's machine share:
// its root configuration (every address at the stand-in or at a closed port,
// the files in the working folder) and its start and login.
#pragma once

#include <cstdio>
#include <string>

#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "md_packages/qz_admin.h"
#include "scripted_user_port.h"

// project names the single-instance lock: each machine its own.
inline QZAdminConfig BenchAdminConfig(const char *project, const std::string &introduce_url,
                                      const std::string &api_url) {
  QZAdminConfig config{};
  snprintf(config.caption, sizeof config.caption, "%s", "Tovix Admin");
  snprintf(config.project, sizeof config.project, "%s", project);
  snprintf(config.version, sizeof config.version, "%s", "1.2.3");
  snprintf(config.master_login, sizeof config.master_login, "%s", "master");
  config.b_enable_tovix = false;
  config.url_introduce = introduce_url;
  config.url_register = "http://127.0.0.1:1/register";
  config.url_qz_website = "http://127.0.0.1:1/";
  config.url_qz_api = api_url;
  config.xml_user = "./users/%s/user_main.xml";
  config.xml_login_list = "./config/login_list.xml";
  config.xml_default_gui = "./config/gui_default.xml";
  config.xml_users_gui = "./config/gui_user.xml";
  config.vec_mk_dir = {"./users", "./log/admin"};
  return config;
}

// Starts the machine made on port, then logs it in as login; null, or what
// failed.
inline const char *StartAndLogIn(CBizProducerMain &machine, testsupport::ScriptedUserPort &port,
                                 const char *login, const char *password) {
  machine.Start();
  if (machine.Automaton().GetCurNode() != producer::kNodeInitialized) {
    return "the machine does not start";
  }
  machine.InitializeBiz();
  CEventHub::Instance().Dispatch();
  LoginAnswer answer;
  answer.kind = LoginAnswer::kLogin;
  answer.login = login;
  answer.password = password;
  port.QueueLogin(answer);
  machine.GuiCmdLogin();
  CEventHub::Instance().Dispatch();
  return machine.IsLoggedIn() ? nullptr : "the machine does not log in at the stand-in";
}
