/*
 * Reads an ELF file's dynamic-linking facts from its section headers. readElf loads the whole file
 * into an Image, checks the magic bytes and picks the 32-bit or 64-bit instance of one template,
 * readAll, which walks the sections and fills the ElfInfo. File contents are reached through
 * Image's two bounds-checked readers, so a damaged offset ends in a false result and not in a
 * stray memory access. versionAbove stands apart and compares version names such as those readElf
 * collects.
 */
#include "elffile.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace talvora::testing {

namespace {

// Owns the file's bytes and hands out copies of them, so what a caller has read does not depend on
// the Image staying alive.
class Image {
public:
    explicit Image(std::string bytes) : bytes_(std::move(bytes)) {}
    template <typename T>
    bool read(std::size_t offset, T& out) const {
        // The size is compared by subtraction because offset + sizeof(T) could wrap round for a
        // huge offset; the first test keeps the subtraction from going below zero. In a 100-byte
        // file, 8 bytes at offset 92 fit, and at 93 only 7 are left.
        if (offset > bytes_.size() || sizeof(T) > bytes_.size() - offset) {
            return false;
        }
        // Copied and not cast in place, since an offset from the file need not be aligned for T.
        std::memcpy(&out, bytes_.data() + offset, sizeof(T));
        return true;
    }
    bool text(std::size_t offset, std::string& out) const {
        if (offset >= bytes_.size()) {
            return false;
        }
        const auto end = bytes_.find('\0', offset);
        // A string must end inside the file; one that runs to the last byte without a terminator
        // is refused.
        if (end == std::string::npos) {
            return false;
        }
        out = bytes_.substr(offset, end - offset);
        return true;
    }

private:
    std::string bytes_;
};

// Bundles the types of one ELF class under common names, so that readAll is written once for both
// classes.
struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Dyn = Elf32_Dyn;
    static unsigned char bind(unsigned char info) { return ELF32_ST_BIND(info); }
};
struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Dyn = Elf64_Dyn;
    static unsigned char bind(unsigned char info) { return ELF64_ST_BIND(info); }
};

template <typename E>
bool readAll(const Image& image, ElfInfo& info, std::string& problem) {
    typename E::Ehdr header;
    // The loop below steps by sizeof(Shdr), which is right only if the file's own entry size is
    // the same.
    if (!image.read(0, header) || header.e_shentsize != sizeof(typename E::Shdr)) {
        problem = "bad ELF header";
        return false;
    }
    // e_shnum is a 16-bit field, so even a corrupt header cannot ask for more than 65535 entries.
    std::vector<typename E::Shdr> sections(header.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (!image.read(header.e_shoff + i * sizeof(typename E::Shdr), sections[i])) {
            problem = "section header out of the file";
            return false;
        }
    }
    // Looks up a name for a section: sh_link is the index of its string table and index an offset
    // into that table. Both are checked before use, and text() then checks the resulting place
    // against the file.
    const auto stringAt = [&](const typename E::Shdr& section, std::size_t index,
                              std::string& out) {
        if (section.sh_link >= sections.size() || index >= sections[section.sh_link].sh_size) {
            return false;
        }
        return image.text(sections[section.sh_link].sh_offset + index, out);
    };
    for (const auto& section : sections) {
        if (section.sh_type == SHT_DYNSYM) {
            // Starts at 1 because entry 0 of a symbol table is the reserved null symbol.
            for (std::size_t s = 1; s < section.sh_size / sizeof(typename E::Sym); ++s) {
                typename E::Sym symbol;
                std::string name;
                if (!image.read(section.sh_offset + s * sizeof symbol, symbol) ||
                    !stringAt(section, symbol.st_name, name)) {
                    problem = "symbol out of the file";
                    return false;
                }
                const unsigned char bind = E::bind(symbol.st_info);
                // An undefined section index marks a symbol the library imports, and a local one
                // cannot be seen from outside; neither counts as exported.
                if (symbol.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK)) {
                    info.exported.insert(name);
                }
            }
        } else if (section.sh_type == SHT_DYNAMIC) {
            for (std::size_t d = 0; d < section.sh_size / sizeof(typename E::Dyn); ++d) {
                typename E::Dyn entry;
                if (!image.read(section.sh_offset + d * sizeof entry, entry)) {
                    problem = "dynamic entry out of the file";
                    return false;
                }
                std::string name;
                // The tag is tested first because d_val is a string offset only for some tags; for
                // others it is a size, a flag or an address.
                if (entry.d_tag == DT_NEEDED && stringAt(section, entry.d_un.d_val, name)) {
                    info.needed.push_back(name);
                }
            }
        } else if (section.sh_type == SHT_GNU_verneed) {
            std::size_t at = section.sh_offset;
            // For this section type sh_info holds the number of records. They form a chain, each
            // giving the byte distance to the next, so they cannot be indexed like an array.
            for (std::size_t n = 0; n < section.sh_info; ++n) {
                Elf32_Verneed need;  // the same layout in both classes
                std::string file;
                if (!image.read(at, need) || !stringAt(section, need.vn_file, file)) {
                    problem = "version need out of the file";
                    return false;
                }
                // vn_aux counts from the start of its own record, not from the start of the
                // section.
                std::size_t auxAt = at + need.vn_aux;
                // Bounded by the record's count and not by a zero vna_next, so a malformed chain
                // cannot loop for ever.
                for (std::size_t a = 0; a < need.vn_cnt; ++a) {
                    Elf32_Vernaux aux;
                    std::string version;
                    if (!image.read(auxAt, aux) || !stringAt(section, aux.vna_name, version)) {
                        problem = "version out of the file";
                        return false;
                    }
                    info.versions[file].insert(version);
                    auxAt += aux.vna_next;
                }
                at += need.vn_next;
            }
        }
    }
    return true;
}

// Splits at the dots: "2.31" gives {2, 31}. A part that does not start with a number counts as 0.
std::vector<int> numbers(const std::string& dotted) {
    std::vector<int> out;
    std::stringstream in(dotted);
    std::string part;
    while (std::getline(in, part, '.')) {
        out.push_back(std::atoi(part.c_str()));
    }
    return out;
}

}  // namespace

bool readElf(const std::string& path, ElfInfo& info, std::string& problem) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        problem = "cannot read " + path;
        return false;
    }
    const Image image(std::string((std::istreambuf_iterator<char>(file)), {}));
    unsigned char ident[EI_NIDENT];
    // T is deduced as the whole array, so this reads all EI_NIDENT bytes, and a shorter file is
    // reported as not ELF.
    if (!image.read(0, ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        problem = path + " is not an ELF file";
        return false;
    }
    // Clears what an earlier call left, since readAll only adds. If readAll fails later on, info
    // may be partly filled.
    info = ElfInfo{};
    if (ident[EI_CLASS] == ELFCLASS32) {
        return readAll<Elf32>(image, info, problem);
    }
    if (ident[EI_CLASS] == ELFCLASS64) {
        return readAll<Elf64>(image, info, problem);
    }
    problem = path + " has an unknown ELF class";
    return false;
}

bool versionAbove(const std::string& version, const std::string& prefix, const std::string& floor) {
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    if (version.rfind(prefix, 0) != 0) {
        return false;
    }
    const std::vector<int> have = numbers(version.substr(prefix.size()));
    const std::vector<int> limit = numbers(floor);
    // Vectors compare number by number, so 2.4 ranks below 2.31, where a text comparison would put
    // it above. An equal version is not above, while 2.31.1 is, because the longer vector wins
    // when the rest is equal.
    return have > limit;
}

}  // namespace talvora::testing
