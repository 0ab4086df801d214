/*
 * Lists the direct children under a prefix, either by asking a provider that can list one level
 * itself or by folding its full key listing.
 */
#include <algorithm>

#include "storage/provider.h"

namespace kb::storage {

std::vector<std::string> FoldChildren(const std::string& prefix, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
    std::string_view rest = std::string_view(key).substr(prefix.size());
    // The kept slash marks a folder: for prefix "a/", "a/b/c" gives "b/" and "a/x" gives "x".
    auto slash = rest.find('/');
    out.emplace_back(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
  }
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbours, hence the sort.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<std::string>> ListChildren(BackupProvider& provider, const std::string& prefix) {
  if (auto* lister = dynamic_cast<ChildLister*>(&provider)) return lister->ListChildren(prefix);
  auto keys = provider.List(prefix);
  if (!keys) return Fail(keys.error());
  return FoldChildren(prefix, *keys);
}

}  // namespace kb::storage
