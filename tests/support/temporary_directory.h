// A fresh directory for one test, fuzz input or benchmark sample, removed with all it
// holds, and the byte-for-byte file helpers that go with it. Shared by the tests, the
// fuzz targets and the benchmark, so it uses nothing but the standard library and POSIX.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace sptrend::test_support {

// Writes `bytes` to `path` exactly (no line-end translation), replacing what was there.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The file's bytes, or nothing when it cannot be read (missing, a directory, ...).
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory of its own under the system's temporary directory (TMPDIR, else /tmp),
// named `prefix` and six random characters. The destructor removes it and everything in
// it, after giving the owner back every permission on the directories inside, since a
// test may have taken them away.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(std::string_view prefix = "sptrend-") {
        std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TemporaryDirectory() { remove(); }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside the directory.
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Removes the directory now (the destructor then does nothing); the error that kept it
    // or part of it, if any.
    std::error_code remove() {
        namespace fs = std::filesystem;
        std::error_code error;
        if (path_.empty()) return error;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
        for (auto it = fs::recursive_directory_iterator(path_, error); !error && it != fs::end(it);
             it.increment(error)) {
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        error.clear();
        fs::remove_all(path_, error);
        path_.clear();
        return error;
    }

private:
    std::filesystem::path path_;
};

}  // namespace sptrend::test_support
