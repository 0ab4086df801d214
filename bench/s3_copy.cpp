// Copies a file or a folder tree to an S3 bucket through the S3 provider,
// four objects at a time, and back through the helper's restore, for bench/s3.sh:
//   s3_copy up       <endpoint> <bucket> <local file or dir> <prefix>
//   s3_copy snapshot <endpoint> <bucket> <local file or dir> <prefix>  (after up: the manifest)
//   s3_copy down     <endpoint> <bucket> <prefix> <local dir>           (restores that snapshot)
// Credentials: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY.
#include <cstdio>
#include <string>

#include "core/os/system.h"
#include "provider_copy.h"
#include "storage/s3.h"

int main(int argc, char** argv) {
  kb::sys::TuneAllocator();  // as the helper sets up its process
  if (argc != 6) {
    std::fprintf(stderr, "usage: s3_copy up|snapshot|down ENDPOINT BUCKET SRC DST\n");
    return 2;
  }
  std::string mode = argv[1];
  kb::storage::S3Provider s3(kb::storage::S3Settings{.bucket = argv[3],
                                                     .region = "us-east-1",
                                                     .endpoint = argv[2],
                                                     .access_key_id = kb::sys::GetEnv("AWS_ACCESS_KEY_ID"),
                                                     .secret_access_key = kb::sys::GetEnv("AWS_SECRET_ACCESS_KEY"),
                                                     .session_token = ""});
  if (int mib = kb::bench::RangeMiB())
    s3.SetDownloadTuning(int64_t{mib} << 20, kb::storage::StreamOptions().concurrency);
  kb::Error err;
  if (mode == "up") {
    err = kb::bench::CopyUp(s3, argv[4], argv[5]);
  } else if (mode == "snapshot") {
    err = kb::bench::WriteSnapshot(s3, argv[4], argv[5]);
  } else if (mode == "down") {
    err = kb::bench::Restore(s3, argv[4], argv[5]);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  if (!err.ok()) {
    std::fprintf(stderr, "s3_copy: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
