// The figure module, loaded on the first figure a run draws, and the writing of its file.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cli/km_figure.h"
#include "cli/version.h"
#include "io/file_io.h"

namespace sptrend {

namespace {

using VersionEntry = const char* (*)();

// Finds, checks and loads the shared object that draws figures, then saves what it drew. The first
// drawing call looks beside the program and then in its library folder, tests the file's ELF
// structure, opens it and compares versions before taking the drawing entry. The outcome, an entry
// or a failure text, is kept in a static for the rest of the process. Drawing fills a byte buffer,
// and saving is a separate step that replaces the target file.
constexpr const char* module_name = "sptrend-figure.so";
constexpr unsigned char native_byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// The folder of the running program, empty when it cannot be told.
std::string program_folder() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating null, so the string is built from the returned length.
    if (length <= 0) return {};
    const std::string program(path, static_cast<size_t>(length));
    const size_t slash = program.find_last_of('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// True when [offset, offset + size) lies within a file of `file_size` bytes.
bool within(uint64_t offset, uint64_t size, uint64_t file_size) {
    // Subtracting avoids the overflow that offset + size could have. With a file of 100 bytes,
    // offset 90 and size 20, the test is 20 <= 10 and fails.
    return offset <= file_size && size <= file_size - offset;
}

// The fault of an ELF image of `file_size` bytes whose header is `header`, read by `read_at`.
template <typename ReadAt>
std::string elf_fault(const Elf64_Ehdr& header, uint64_t file_size, ReadAt read_at) {
    // The checks build on each other: the magic and class show that the header can be read as
    // Elf64_Ehdr before its offsets and counts are used.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "it is not an ELF file";
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != native_byte_order ||
        header.e_type != ET_DYN)
        return "it is not a shared object of this machine's kind";
    // The entry size must match exactly because the table is read below straight into an array of
    // Elf64_Phdr.
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
        !within(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), file_size))
        return "its program headers lie outside the file (a truncated or damaged copy)";
    // Section headers are optional for loading, so a count of zero passes.
    if (header.e_shnum != 0 && !within(header.e_shoff, uint64_t{header.e_shnum} * header.e_shentsize, file_size))
        return "its section headers lie outside the file (a truncated or damaged copy)";
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!read_at(segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff))
        return "its program headers cannot be read";
    // A segment reaching past the end of the file would still map, but touching its missing pages
    // raises SIGBUS instead of returning an error.
    for (const Elf64_Phdr& segment : segments) {
        if (!within(segment.p_offset, segment.p_filesz, file_size))
            return "a segment lies outside the file (a truncated or damaged copy)";
    }
    return {};
}

}  // namespace

// Returns an empty string when no fault is found, else a phrase that the caller puts after the
// module's path. Once the file is open, each outcome goes into fault rather than returning, so
// that the descriptor is closed at the end.
std::string figure_module_file_fault(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat status {};
    std::string fault;
    // A short read counts as a failure, so a header or table is used only when complete.
    auto read_at = [fd](void* into, size_t size, uint64_t offset) {
        const io::ReadResult read = io::read_fully_at(fd, {static_cast<char*>(into), size}, static_cast<off_t>(offset));
        return read.error == 0 && read.bytes == size;
    };
    Elf64_Ehdr header{};
    if (::fstat(fd, &status) != 0) {
        fault = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        // This excludes directories and devices, whose st_size would not bound the reads that
        // follow.
        fault = "it is not a regular file";
    } else if (static_cast<uint64_t>(status.st_size) < sizeof header || !read_at(&header, sizeof header, 0)) {
        fault = "it is too short for a shared object (a truncated copy)";
    } else {
        fault = elf_fault(header, static_cast<uint64_t>(status.st_size), read_at);
    }
    ::close(fd);
    return fault;
}

// Gives either a drawing entry and an empty failure, or a null entry and a message. The file is
// examined before dlopen because a truncated object can crash the process while it is being mapped
// or relocated.
FigureModule load_figure_module(const std::string& path, std::string_view version) {
    if (const std::string fault = figure_module_file_fault(path); !fault.empty())
        return {nullptr, "the figure module " + path + " cannot be used: " + fault};
    // RTLD_NOW makes unresolved functions fail here, with a message, rather than in the middle of
    // a drawing; RTLD_LOCAL keeps the module's symbols out of later loads.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return {nullptr, "the figure module " + path + " cannot be loaded: " + ::dlerror()};
    void* version_entry = ::dlsym(module, "sptrend_figure_module_version");
    // The version is asked for before the drawing entry is used, since that call passes C++ types
    // whose layout both sides must share.
    const char* reported = version_entry ? reinterpret_cast<VersionEntry>(version_entry)() : nullptr;
    // A copy: the module's own text goes with the module when it is closed.
    const std::string module_version = reported ? reported : "unknown";
    // The null test is separate so that a module reporting nothing is refused whatever the
    // program's version text is.
    if (reported == nullptr || module_version != version) {
        ::dlclose(module);
        return {nullptr, "the figure module " + path + " is of version " + module_version + ", not the program's " +
                             std::string(version)};
    }
    // The module stays loaded to the end of the process.
    if (void* entry = ::dlsym(module, "sptrend_draw_km_figure")) return {reinterpret_cast<KmFigureDraw>(entry), {}};
    ::dlclose(module);
    return {nullptr, "the figure module " + path + " has no entry point"};
}

namespace {

// The module beside the program or in its installation; the first of the two places that
// holds a file is the one used, and a missing module names both.
FigureModule find_module() {
    const std::string folder = program_folder();
    if (folder.empty())
        return {nullptr, "the program's folder cannot be found for the figure module " + std::string(module_name)};
    const std::string places[] = {folder + "/" + module_name, folder + "/../lib/sptrend/" + module_name};
    for (const std::string& path : places) {
        struct stat status {};
        // The first place where stat succeeds settles the search: a damaged module there is
        // reported, and the second place is not tried.
        if (::stat(path.c_str(), &status) == 0) return load_figure_module(path, cli::version_text);
    }
    return {nullptr, "the figure module cannot be loaded (it is in neither " + places[0] + " nor " + places[1] + ")"};
}

}  // namespace

KmFigureRecord draw_km_figure_with_module(const std::string& path, std::span<const KaplanMeierCurve> curves,
                                          std::span<const std::string> labels, const KmFigureOptions& options,
                                          std::string& bytes, std::span<const KaplanMeierStratum> strata) {
    static std::once_flag once;
    static FigureModule module;
    // The search runs once even when several threads draw at the same time. A failure is kept too,
    // so a module installed later is not noticed by this process.
    std::call_once(once, [] { module = find_module(); });
    // The stored failure is thrown on each call, with that call's own path in front.
    if (module.draw == nullptr) throw FigureError("cannot write figure " + path + ": " + module.failure);
    KmFigureRecord record;
    module.draw(KmFigureCall{path, curves, labels, options, bytes, strata}, record);
    return record;
}

// Draws completely into memory before saving, so a drawing that throws leaves an existing file at
// the path untouched.
KmFigureRecord write_km_figure(const std::string& path, std::span<const KaplanMeierCurve> curves,
                               std::span<const std::string> labels, const KmFigureOptions& options,
                               std::span<const KaplanMeierStratum> strata) {
    std::string bytes;
    KmFigureRecord record = draw_km_figure_with_module(path, curves, labels, options, bytes, strata);
    save_km_figure(path, bytes);
    return record;
}

void save_km_figure(const std::string& path, std::string_view bytes) {
    try {
        // Only a ReplaceError is turned into a FigureError, giving callers the same error type for
        // drawing and saving; other exceptions pass through.
        io::replace_file(path, bytes);
    } catch (const io::ReplaceError& error) {
        throw FigureError("cannot write figure " + path + ": " + error.what());
    }
}

}  // namespace sptrend
