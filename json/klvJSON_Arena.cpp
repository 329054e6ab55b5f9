#include "json/klvJSON_Arena.h"

namespace klv {

TklvJSONBlockCache& TklvJSONBlockCache::Instance() {
  static auto* Cache = new TklvJSONBlockCache;
  return *Cache;
}

} // namespace klv
