// The checks of the figure module before and after it is loaded: a truncated or damaged file
// is refused without being handed to the loader, a module of another version after it.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "cli/km_figure.h"
#include "cli/version.h"
#include "support/temporary_directory.h"

namespace sptrend {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TemporaryDirectory;
using test_support::write_file;

// The module is expected in the same folder as the program, so its path is derived from the
// program's.
const fs::path built_module = fs::path(SPTREND_BINARY).parent_path() / "sptrend-figure.so";

TEST(KmFigureModule, TheBuiltModuleIsWholeAndOfTheProgramsVersion) {
    // An empty string means that no fault was found.
    EXPECT_EQ(figure_module_file_fault(built_module.string()), "");
    const FigureModule module = load_figure_module(built_module.string(), cli::version_text);
    EXPECT_NE(module.draw, nullptr) << module.failure;
    EXPECT_EQ(module.failure, "");
}

TEST(KmFigureModule, DamagedFilesAreRefusedBeforeLoading) {
    TemporaryDirectory folder("km-figure-module-");
    const auto whole = read_file(built_module);
    // The optional is tested before it is dereferenced, and the size guarantees that the header
    // copy and the cuts below stay within the file's bytes.
    ASSERT_TRUE(whole && whole->size() > 4096);
    Elf64_Ehdr header{};
    // Copied out because the string's bytes may not be read through an Elf64_Ehdr pointer.
    std::memcpy(&header, whole->data(), sizeof header);
    // Starts from the intact header and a fresh copy of the file at every call, so each case
    // carries a single change.
    auto with_header = [&](auto change) {
        Elf64_Ehdr changed = header;
        change(changed);
        std::string bytes = *whole;
        std::memcpy(bytes.data(), &changed, sizeof changed);
        return bytes;
    };
    // The fault is a fragment sought in the message, not its whole text. The offset ~0 - 8 is 2^64
    // - 9: adding the 56 bytes of one program header wraps round to 47, so a bounds check on the
    // plain sum would accept it.
    const struct {
        const char* name;
        std::string bytes;
        const char* fault;
    } cases[] = {
        {"empty", "", "too short"},
        {"text", std::string(100, 'x'), "not an ELF file"},
        {"header only", whole->substr(0, sizeof header), "program headers lie outside"},
        {"half", whole->substr(0, whole->size() / 2), "outside the file"},
        {"one byte short", whole->substr(0, whole->size() - 1), "outside the file"},
        {"program headers beyond", with_header([](Elf64_Ehdr& h) { h.e_phoff = ~uint64_t{0} - 8; }), "program headers"},
        {"a 32-bit class", with_header([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }), "machine's kind"},
        {"an executable", with_header([](Elf64_Ehdr& h) { h.e_type = ET_EXEC; }), "machine's kind"},
    };
    for (const auto& c : cases) {
        const fs::path path = folder.path() / (std::string(c.name) + ".so");
        write_file(path, c.bytes);
        EXPECT_NE(figure_module_file_fault(path.string()).find(c.fault), std::string::npos)
            << c.name << ": " << figure_module_file_fault(path.string());
        // Loading must refuse the same file, with no draw function and a failure text that
        // contains the path.
        const FigureModule module = load_figure_module(path.string(), cli::version_text);
        EXPECT_EQ(module.draw, nullptr) << c.name;
        EXPECT_NE(module.failure.find(path.string()), std::string::npos) << module.failure;
    }
    // A missing path and a folder are told apart by their messages.
    EXPECT_NE(figure_module_file_fault((folder.path() / "none.so").string()).find("No such file"), std::string::npos);
    EXPECT_NE(figure_module_file_fault(folder.path().string()).find("not a regular file"), std::string::npos);
}

TEST(KmFigureModule, AModuleOfAnotherVersionIsRefusedAfterLoading) {
    // This module reports the version 0.0.1-stale. Its failure text must hold the path, that
    // version and the program's, so that a reader can see which two disagree.
    const FigureModule stale = load_figure_module(STALE_FIGURE_MODULE, cli::version_text);
    EXPECT_EQ(stale.draw, nullptr);
    EXPECT_NE(stale.failure.find(STALE_FIGURE_MODULE), std::string::npos) << stale.failure;
    EXPECT_NE(stale.failure.find("0.0.1-stale"), std::string::npos) << stale.failure;
    EXPECT_NE(stale.failure.find(cli::version_text), std::string::npos) << stale.failure;
    // The program's own module, for a program of another version.
    const FigureModule other = load_figure_module(built_module.string(), "9.9.9");
    EXPECT_EQ(other.draw, nullptr);
    EXPECT_NE(other.failure.find("is of version " + std::string(cli::version_text) + ", not the program's 9.9.9"),
              std::string::npos)
        << other.failure;
}

}  // namespace
}  // namespace sptrend
