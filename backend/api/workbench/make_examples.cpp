// make_examples: writes the workbench page's examples.json at build time from examples/:
//
//   make_examples OUTPUT EXAMPLES_DIR
//
// [{"name","version","layout","sample"}], one object per layout <name>.json in name order:
// the layout's text as the file holds it, the version the part of the name before its first
// hyphen, and the sample of raw items (<name>.process-data.json) as the process data that
// gives those items, hex bytes "40 20 00 …", as many as a device of that version has.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "services/process_data.hpp"
#include "utils/hex.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kLayoutSuffix = ".json";
constexpr std::string_view kSampleSuffix = ".process-data.json";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read {}", path.string()));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sample's raw items as the process data that gives them, in hex pairs.
std::string sample_bytes(std::string_view version, const std::string& sample_text) {
  const json::value sample = json::parse(sample_text);
  if (!sample.is_object()) throw std::runtime_error("the sample is not a JSON object");
  trelvo::services::Items items;
  for (const auto& [key, value] : sample.get_object()) {
    if (!value.is_int64()) throw std::runtime_error(fmt::format("item \"{}\" is not an integer", std::string_view(key)));
    items.emplace_back(std::string(key), value.get_int64());
  }
  const auto bytes = trelvo::services::bytesFromItems(version, items);
  if (!bytes) throw std::runtime_error(bytes.error().message());
  return trelvo::utils::write_hex_bytes(*bytes);
}

json::array examples(const fs::path& dir) {
  std::vector<fs::path> layouts;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // <name>.json only, not <name>.process-data.json or <name>.expected.json.
    if (name.ends_with(kLayoutSuffix) && name.find('.') == name.size() - kLayoutSuffix.size()) {
      layouts.push_back(entry.path());
    }
  }
  std::ranges::sort(layouts);
  json::array out;
  for (const fs::path& layout : layouts) {
    const std::string stem = layout.stem().string();
    const std::string version = stem.substr(0, stem.find('-'));
    try {
      const std::string sample = sample_bytes(version, read_file(dir / (stem + std::string(kSampleSuffix))));
      out.push_back(json::object{{"name", stem}, {"version", version}, {"layout", read_file(layout)}, {"sample", sample}});
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("example {}: {}", stem, e.what()));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_examples OUTPUT EXAMPLES_DIR\n";
    return 2;
  }
  try {
    const std::string body = json::serialize(examples(argv[2]));
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << body << '\n';
    if (!out.flush()) throw std::runtime_error(fmt::format("cannot write {}", argv[1]));
  } catch (const std::exception& e) {
    std::cerr << "make_examples: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
