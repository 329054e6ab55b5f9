// A setting of the environment that lasts as long as one test needs it.
#pragma once

#include <cstdlib>
#include <string>

namespace klvtest {

// Sets an environment variable for the life of the object and puts the old value back.
class TEnvironment {
public:
  TEnvironment(const char* name, const std::string& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old, FHad = true;
    setenv(name, value.c_str(), 1);
  }
  ~TEnvironment() {
    if (FHad) setenv(FName, FOld.c_str(), 1);
    else unsetenv(FName);
  }
  TEnvironment(const TEnvironment&) = delete;
  TEnvironment& operator=(const TEnvironment&) = delete;

private:
  const char* FName;
  std::string FOld;
  bool FHad = false;
};

} // namespace klvtest
