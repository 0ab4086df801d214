// Reads arbitrary text as the output of the WMI command-line tool: the
// comma-separated reader, rows by column name, and the hardware profile built
// from the queries' rows, which then goes to the agent as JSON. The first byte
// says which of the profile's tool runs answer with the rest of the input (bit
// n: the n-th run; the two lowest bits set count), the others with nothing: an
// input costs at most two parses of its text, not eight, and the fuzzer still
// reaches every query and each pair of them (disks and the volumes matched to
// them). The seeds choose the runs their text answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_read.h"
#include "core/text/json_record.h"
#include "quiet_log.h"
#include "systemstate/csv.h"
#include "systemstate/hardware.h"

namespace {

// Answers every tool with the input, as the fake tool answers with a file.
class Answer : public kb::proc::Runner {
 public:
  std::string_view text;
  unsigned mask = 0;
  int run = 0;
  kb::Error Run(const kb::Context&, const std::string&, const std::vector<std::string>&, const kb::proc::Options&,
                kb::proc::Output& out) override {
    out = kb::proc::Output{};
    out.exit_code = 0;
    if (run < 8 && (mask >> run) & 1) out.output.assign(text);
    ++run;
    return {};
  }
};

// The JSON check sees the first few disks, volumes and adapters: a field
// takes the same encoding paths in any row, and encoding and checking the
// whole profile of a long input (a disk or a volume per line) took nearly
// half of each input's time once the inputs had grown.
constexpr size_t kShown = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kb::fuzz::QuietLog();
  if (size == 0) return 0;
  const unsigned chosen = data[0];
  const unsigned first = chosen & (0u - chosen);  // the lowest bit set
  const unsigned rest = chosen & ~first;
  const unsigned mask = first | (rest & (0u - rest));
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  size = text.size();
  // Every record has a field, and fields hold only bytes of the text.
  size_t bytes = 0, records = 0;
  for (const auto& rec : kb::systemstate::ReadCSVRecords(text)) {
    if (rec.empty()) std::abort();
    for (const auto& f : rec) bytes += f.size();
    ++records;
  }
  if (bytes > size) std::abort();
  // Rows need a header and a record after it: with fewer, every query reads
  // nothing and the profile is all zero values.
  if (records < 2) return 0;

  static Answer runner;
  runner.text = text;
  runner.mask = mask;
  runner.run = 0;
  kb::systemstate::ToolOptions opts;
  opts.runner = &runner;
  auto hw = kb::systemstate::CollectHardwareOnly(kb::Context::Background(), opts);
  if (!hw) std::abort();  // only a cancelled context fails it
  // Each volume sits under the disk whose name starts its own.
  if (hw->Disks) {
    for (auto& d : *hw->Disks) {
      for (const auto& p : d.Partitions) {
        if (!p.Name.starts_with(d.Name)) std::abort();
      }
      if (d.Partitions.size() > kShown) d.Partitions.resize(kShown);
    }
    if (hw->Disks->size() > kShown) hw->Disks->resize(kShown);
  }
  if (hw->NetworkAdapters && hw->NetworkAdapters->size() > kShown) hw->NetworkAdapters->resize(kShown);
  if (!kb::json::Validate(kb::json::Encode(*hw)).ok()) std::abort();
  return 0;
}
