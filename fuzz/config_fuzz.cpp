// libFuzzer target: one configuration file through the configuration reader.
// Whatever it accepts must be written back and read again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "config.hpp"

namespace {

const std::filesystem::path& work_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-config-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = work_dir() / "in.toml";
    const auto out = work_dir() / "out.toml";
    std::FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    auto loaded = velmora::load_config_with_credentials(in);
    if (!loaded) return 0;
    if (!velmora::Config::save(loaded->config, out)) return 0;  // e.g. text toml cannot carry
    if (!velmora::Config::load_from(out)) std::abort();
    return 0;
}
