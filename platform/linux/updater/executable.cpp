/*
 * Decides from raw bytes whether a file is an ELF program this build could start. It first
 * compares the identification bytes with compile-time constants for class, byte order and ABI. It
 * then copies the header and each program header through bounds-checked reads and requires a
 * loadable segment. A valid interpreter path settles the check; otherwise the dynamic section must
 * name no libraries, and a position-independent file must carry the PIE flag. Each rejection
 * returns a sentence saying what the file is instead.
 */
#include "updater/executable.hpp"

#include <elf.h>
#include <link.h>  // ElfW: the ELF types of this machine's class

#include <cstring>
#include <optional>
#include <string>

namespace tarno::updater {

namespace {

#if defined(__x86_64__)
// Picked at compile time; any other target fails to build.
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#else
#error "name this machine's ELF e_machine value here"
#endif

// Pointer size decides the expected class: 8 bytes means ELFCLASS64.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Names the machine for the error text. An unlisted value reads "machine type N", with N in
// decimal.
std::string machine_name(uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_386: return "32-bit x86";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "32-bit ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "64-bit PowerPC";
    case EM_S390: return "IBM Z";
    default: return "machine type " + std::to_string(machine);
  }
}

// Every rejection uses `invalid_data`.
Error refused(const std::string& why) { return Error{ErrorKind::invalid_data, why}; }

// One record of type T at `offset`, or false when the file is too short for it.
template <class T>
bool read_at(std::span<const uint8_t> file, uint64_t offset, T& out) {
  // Checks `offset` first, so the subtraction cannot wrap. With a 64-byte file, offset 60 and an
  // 8-byte record, 4 < 8 fails.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, file.data() + offset, sizeof(T));
  return true;
}

// Same overflow-free test. A zero size at offset == file size passes.
bool in_file(std::span<const uint8_t> file, uint64_t offset, uint64_t size) {
  return offset <= file.size() && size <= file.size() - offset;
}

}  // namespace

Status check_executable(std::span<const uint8_t> file) {
  // Needs the whole identification array before indexing it.
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
    return refused("it is not an ELF file");
  const unsigned char elf_class = file[EI_CLASS], data = file[EI_DATA], abi = file[EI_OSABI];
  if (elf_class != kClass)
    return refused(elf_class == ELFCLASS32   ? "it is a 32-bit program"
                   : elf_class == ELFCLASS64 ? "it is a 64-bit program"
                                             : "its ELF class is unknown");
  if (data != kData)
    return refused(data == ELFDATA2MSB   ? "it is a big-endian program"
                   : data == ELFDATA2LSB ? "it is a little-endian program"
                                         : "its byte order is unknown");
  if (file[EI_VERSION] != EV_CURRENT) return refused("its ELF version is unknown");
  if (abi != ELFOSABI_SYSV && abi != ELFOSABI_GNU) return refused("it is built for another operating system");

  // `ElfW(Ehdr)` matches the class just checked, so its fields line up with the file.
  ElfW(Ehdr) header;
  if (!read_at(file, 0, header)) return refused("its ELF header is cut short");
  if (header.e_machine != kMachine) return refused("it is built for " + machine_name(header.e_machine));
  switch (header.e_type) {
    case ET_EXEC:
    case ET_DYN: break;
    case ET_REL: return refused("it is an object file, not a program");
    case ET_CORE: return refused("it is a core dump, not a program");
    default: return refused("it is not a program (ELF type " + std::to_string(header.e_type) + ")");
  }
  const Error damaged = refused("its program headers are damaged");
  // A wrong entry size would misstep the walk, and PN_XNUM means the real count is stored
  // elsewhere. The table size is multiplied in 64 bits.
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum == PN_XNUM ||
      !in_file(file, header.e_phoff, uint64_t{header.e_phnum} * sizeof(ElfW(Phdr))))
    return damaged;

  bool loads = false, has_interpreter = false;
  std::optional<ElfW(Phdr)> dynamic;
  for (uint64_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) ph;
    if (!read_at(file, header.e_phoff + i * sizeof ph, ph)) return damaged;
    if (ph.p_type == PT_LOAD) loads = true;
    // If several PT_DYNAMIC entries exist, the last one is used.
    if (ph.p_type == PT_DYNAMIC) dynamic = ph;
    if (ph.p_type == PT_INTERP) {
      // An absolute path, NUL-terminated within its segment.
      if (!in_file(file, ph.p_offset, ph.p_filesz) || ph.p_filesz < 2) return damaged;
      const uint8_t* name = file.data() + ph.p_offset;
      if (name[0] != '/' || name[ph.p_filesz - 1] != 0) return damaged;
      has_interpreter = true;
    }
  }
  if (!loads) return refused("it has nothing to load");
  // A named loader settles it without reading the dynamic section.
  if (has_interpreter) return Ok{};

  // Without a loader it must be static: no libraries to link, and a position-independent
  // one must say it is a program (a shared library looks the same otherwise).
  bool pie = false, needs_libraries = false;
  if (dynamic) {
    if (!in_file(file, dynamic->p_offset, dynamic->p_filesz)) return damaged;
    // Reads only whole entries inside the segment and stops at DT_NULL.
    for (uint64_t at = 0; at + sizeof(ElfW(Dyn)) <= dynamic->p_filesz; at += sizeof(ElfW(Dyn))) {
      ElfW(Dyn) entry;
      if (!read_at(file, dynamic->p_offset + at, entry)) return damaged;
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED) needs_libraries = true;
      if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE)) pie = true;
    }
  }
  // ET_EXEC passes; ET_DYN passes only with DF_1_PIE.
  if (header.e_type == ET_DYN && !pie) return refused("it is a shared library, not a program");
  if (needs_libraries) return refused("it needs shared libraries but names no loader for them");
  return Ok{};
}

}  // namespace tarno::updater
