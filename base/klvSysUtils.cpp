/*
 * Turns a std::type_info into a readable class name: demangled through the C++ ABI, or the raw
 * name when that fails, then stripped of its namespaces.
 */
#include "base/klvSysUtils.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace klv {

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  // Drop namespaces, but not the "::" inside template arguments.
  const auto angle = name.find('<');
  // Searching back from the first "<" keeps template arguments whole: "klv::TBox<klv::TItem>"
  // gives "TBox<klv::TItem>".
  const auto colons = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

} // namespace klv
