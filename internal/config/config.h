// The service's settings, read once at start-up from ./config/config.yaml.
//
// A Config is created by LoadConfig, never changed afterwards, and shared
// read-only by every subsystem; it needs no lock.
#ifndef LARKSPUR_INTERNAL_CONFIG_CONFIG_H_
#define LARKSPUR_INTERNAL_CONFIG_CONFIG_H_

#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"

namespace config {

struct Database {
  std::string Address;   // address
  std::string Password;  // password
  int64_t DB = 0;        // db
};

struct HTTPServer {
  std::string Address;  // address
};

struct SMPP {
  std::string Addr;              // address
  std::string User;              // user
  std::string Pass;              // password
  std::string Src_Phone_Number;  // src_phone_num
};

struct Config {
  std::string Env;                  // env
  ::config::Database Database;      // database
  ::config::HTTPServer HTTPServer;  // http_server
  ::config::SMPP SMPP;              // smpp
};

// Reads ./config/config.yaml. Returns only on success; on failure writes
// "Cannot read config: error=..." through the process log and ends the
// process with status 1.
Config LoadConfig();

}  // namespace config

#endif  // LARKSPUR_INTERNAL_CONFIG_CONFIG_H_
