/*
 * Checks from its first bytes that a downloaded file is an executable for the platform this
 * program was built for. verifyBinary opens the file and hands the stream to the PE or the ELF
 * parser, chosen at compile time. Both read a 64-byte header, test the format's magic bytes and
 * then compare the machine type with the expected architecture. Only header fields are examined,
 * so a pass says nothing about the rest of the file.
 */
#include "updater/verify.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "updater/pathtext.h"

namespace kiv::updater {

namespace {

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly n bytes; the error reads as a short read does elsewhere.
base::Result<void> ReadFull(std::istream& in, unsigned char* out, size_t n) {
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  auto got = in.gcount();
  // Judged by the count and not by the stream's state. With 64 bytes wanted, 64 succeed, 0 give
  // EOF, and 1 to 63 give unexpected EOF.
  if (static_cast<size_t>(got) == n) return {};
  return base::Fail(got == 0 ? "EOF" : "unexpected EOF");
}

base::Result<void> ReadHeader(std::istream& in, unsigned char (&head)[64]) {
  if (auto r = ReadFull(in, head, sizeof head); !r) {
    return base::Fail(base::Wrap("更新包不是有效的可执行文件（读取文件头失败）：", r.error()));
  }
  return {};
}

base::Result<void> ArchMismatch(std::string_view expected, std::string_view found) {
  return base::Fail("更新包架构不匹配：期望 " + std::string(expected) + "，实际是 " + std::string(found) +
                    "（跨架构升级请手动替换）");
}

}  // namespace

base::Result<void> parsePE(std::istream& in, std::string_view expected) {
  unsigned char dos[64];
  if (auto r = ReadHeader(in, dos); !r) return r;
  if (dos[0] != 'M' || dos[1] != 'Z') return base::Fail("更新包不是有效的 Windows 可执行文件（缺少 MZ 头）");
  // The DOS header stores the position of the PE header at byte 60. Bytes 80 00 00 00 in hex give
  // 128, so the six bytes read next are 128 to 133: four of signature and two of machine type.
  uint32_t offset = Le32(dos + 60);
  in.clear();
  in.seekg(offset, std::ios::beg);
  unsigned char pe[6];
  // The offset comes from the file and may point past its end; the failed seek or the short read
  // then ends in the damaged-header error.
  base::Result<void> r = in ? ReadFull(in, pe, sizeof pe) : base::Fail("EOF");
  if (!r) return base::Fail(base::Wrap("更新包 PE 头损坏：", r.error()));
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) {
    return base::Fail("更新包不是有效的 Windows 可执行文件（缺少 PE 签名）");
  }
  std::string_view found;
  switch (Le16(pe + 4)) {
    case 0x014C:
      found = "386";
      break;
    case 0x8664:
      found = "amd64";
      break;
    case 0xAA64:
      found = "arm64";
      break;
    default:  // machines no architecture is named for pass
      return {};
  }
  if (found != expected) return ArchMismatch(expected, found);
  return {};
}

base::Result<void> ParseELF(std::istream& in) {
  unsigned char h[64];
  if (auto r = ReadHeader(in, h); !r) return r;
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') {
    return base::Fail("更新包不是有效的 Linux 可执行文件（缺少 ELF 头）");
  }
  // Tested before the two-byte fields are read, since Le16 gives their right value only in a
  // little-endian file.
  if (h[5] != 1) return base::Fail("更新包 ELF 头损坏：不是小端字节序");
  bool is64 = h[4] == 2;
  // Types 2 and 3 pass the last test; a relocatable object, type 1, or a core dump, type 4, is
  // refused.
  uint16_t type = Le16(h + 16);
  uint16_t machine = Le16(h + 18);
  std::string arch;
  switch (machine) {
    case 62:  // EM_X86_64
      // Machine 62 also occurs in 32-bit files; the separate name makes the comparison with amd64
      // below refuse them.
      arch = is64 ? "amd64" : "amd64p32";
      break;
    case 3:  // EM_386
      arch = "386";
      break;
    case 183:  // EM_AARCH64
      arch = "arm64";
      break;
    case 40:  // EM_ARM
      arch = "arm";
      break;
    default:
      // An unlisted machine gets a name made from its number and is refused below, whereas parsePE
      // lets unlisted machines through.
      arch = "机器类型 " + std::to_string(machine);
  }
  if (arch != "amd64") return ArchMismatch("amd64", arch);
  // ET_EXEC, or ET_DYN for a position-independent executable.
  if (type != 2 && type != 3) return base::Fail("更新包不是可执行程序（ELF 类型 " + std::to_string(type) + "）");
  return {};
}

// The expected architecture is that of this build, not of the computer: a 32-bit Windows build
// asks for a 386 package even on 64-bit Windows.
base::Result<void> verifyBinary(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::Fail(base::Wrap("读取更新包失败：", base::ErrnoError("open " + PathText(file), errno)));
#if defined(_WIN64)
  return parsePE(in, "amd64");
#elif defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
  return parsePE(in, "386");
#elif defined(_WIN32)
#error "no package machine is known for this Windows build"
#else
  return ParseELF(in);
#endif
}

}  // namespace kiv::updater
