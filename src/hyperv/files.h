// Walking the regular files below a directory in lexical order.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/os/fs.h"

namespace kb::hyperv {

// The native path of a file, its path relative to the root ("/" separated)
// and its information, or the error of reading that information.
using FileVisitor =
    std::function<Error(const std::string& path, const std::string& rel, const Result<fs::FileInfo>& info)>;

// Calls `fn` for each entry below `root` that is not a directory, descending
// in byte order. An unreadable directory is an error; `fn` returning an error
// stops the walk with it.
Error WalkFiles(const std::string& root, const FileVisitor& fn);

}  // namespace kb::hyperv
