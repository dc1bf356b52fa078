// The client director: the control's one way to its client component and
// application launcher. This build has neither component nor launcher yet:
// each operation does what the director does without them (logs that the
// component is missing, launches nothing, reports false).
#pragma once

#include <string>

class ClientDirector {
 public:
  ClientDirector() = default;
  void disconnect();
  void ReAuthenticate(const std::string& cookie);
  void connectProxy(const std::string& user, const std::string& password);
  bool runByURL(const std::string& url, const std::string& secure_browser);
  bool runByName(const std::string& name, const std::string& args, int app_type);
  bool isAvailable(const std::string& name, const std::string& type, int app_type);
  void installQLNNM();
};
