/*
 * Gives the whole process one shared block cache for arena memory.
 */
#include "json/klvJSON_Arena.h"

namespace klv {

TklvJSONBlockCache& TklvJSONBlockCache::Instance() {
  // The static is set up once, even under threads, and never deleted.
  static auto* cache = new TklvJSONBlockCache;
  return *cache;
}

} // namespace klv
