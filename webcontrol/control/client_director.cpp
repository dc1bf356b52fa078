#include "webcontrol/control/client_director.h"

#include "foundation/log/qxerror.h"

// Without a component there is nothing to disconnect or install.
void ClientDirector::disconnect() {}
void ClientDirector::installQLNNM() {}

void ClientDirector::ReAuthenticate(const std::string&) {
  QX_LOG("activexMt", 2, 0, "ReAuthenticate: component is null.");
}

void ClientDirector::connectProxy(const std::string&, const std::string&) {
  QX_LOG("activexMt", 0, 0, "connectProxy: component is null.");
}

// Without a launcher nothing is launched or available.
bool ClientDirector::runByURL(const std::string&, const std::string&) { return false; }
bool ClientDirector::runByName(const std::string&, const std::string&, int) { return false; }
bool ClientDirector::isAvailable(const std::string&, const std::string&, int) { return false; }
