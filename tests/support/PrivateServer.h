#pragma once
// A sound server of a test's own, made by the rig's script in a folder of
// the test, which the test may kill and start again: killing the rig's
// server would break every test after this one.

#include <AL/alc.h>

#include <filesystem>
#include <functional>
#include <string>

namespace olmtest {

class PrivateServer {
 public:
  // description: what its one sink is called (the device's name in OpenAL).
  // The server lives in a fresh folder under the system's temporary one:
  // its socket's path must fit a sockaddr_un, which a test's own folder deep
  // in a build tree may not.
  explicit PrivateServer(std::string description = "Generic Software");
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool Start();
  // Starts the server and makes it the one this process's devices and
  // recorder talk to; before the process's first OpenAL call, which picks
  // the backend.
  bool StartForThisProcess();
  // kill -9 of the server process, as a crash would end it; true once it is
  // gone (reaped, or a zombie).
  bool Kill();
  std::string Address() const;

 private:
  bool Script(const char* command);

  std::filesystem::path dir_;
  std::string description_;
};

}  // namespace olmtest
