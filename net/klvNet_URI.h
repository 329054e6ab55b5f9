// URL parsing and percent-encoding (UTF-8 bytes of characters outside the allowed set become
// "%XX" with upper-case hex digits).
#pragma once

#include <string>

namespace klv {

class TIdURI {
public:
  explicit TIdURI(const std::string& auri = "");

  // "https://user:pw@host:8443/a/b/doc.txt?x=1#frag"
  const std::string& Protocol() const { return FProtocol; } // "https"
  const std::string& Username() const { return FUsername; }
  const std::string& Password() const { return FPassword; }
  const std::string& Host() const { return FHost; }         // "host" (IPv6 without brackets)
  const std::string& Port() const { return FPort; }         // "8443" or empty
  const std::string& Path() const { return FPath; }         // "/a/b/"
  const std::string& Document() const { return FDocument; } // "doc.txt"
  const std::string& Params() const { return FParams; }     // "x=1"
  const std::string& Bookmark() const { return FBookmark; } // "frag"

  // Leaves unreserved characters, "/" and sub-delimiters of a path as they are.
  static std::string PathEncode(const std::string& s);
  // Encodes a query: "&", "=" and "?" keep their role; a blank becomes "%20".
  static std::string ParamsEncode(const std::string& s);
  // Encodes every character except A-Z a-z 0-9 "-" "." "_" "~" (RFC 3986 unreserved).
  static std::string URLEncodeComponent(const std::string& s);
  // Decodes "%XX" sequences (and "+" as blank when PlusAsSpace).
  static std::string URLDecode(const std::string& s, bool plusAsSpace = false);

private:
  std::string FProtocol, FUsername, FPassword, FHost, FPort, FPath, FDocument, FParams, FBookmark;
};

} // namespace klv
