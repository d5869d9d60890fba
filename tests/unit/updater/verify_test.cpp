/*
 * Builds tiny PE and ELF headers in memory and checks which of them the package checks accept and
 * what error text the others give. Pe and Elf lay out the header bytes with Put16 and Put32, and
 * RunTable feeds them to a parser as a stream. The last test goes through verifyBinary with files
 * on disk, where the expected result depends on the platform of the build.
 */
#include "updater/verify.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace kiv::updater {
namespace {

// Writes the low byte first whatever the host's byte order: 0x8664 becomes 0x64, then 0x86. The
// string must already be long enough, since operator[] does not grow it.
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A DOS header pointing at a PE header of the given machine, as small as the check allows.
std::string Pe(uint16_t machine, uint32_t offset = 0x80) {
  // The image ends right after the two machine bytes. With the default offset that is 0x80 + 6 =
  // 134 bytes.
  std::string b(offset + 6, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, offset);
  // The length is passed because a plain C string would stop at the first NUL and lose the
  // signature's two zero bytes.
  b.replace(offset, 4, std::string("PE\0\0", 4));
  Put16(b, offset + 4, machine);
  return b;
}

// An ELF header of the given class, type and machine, padded to a little program.
std::string Elf(uint8_t cls, uint16_t type, uint16_t machine) {
  std::string b(256, '\0');
  // The literal is split because E is a hex digit and would otherwise be taken into the \x escape.
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = static_cast<char>(cls);
  b[5] = 1;
  b[6] = 1;
  Put16(b, 16, type);
  Put16(b, 18, machine);
  return b;
}

struct Case {
  std::string name;
  std::string bytes;
  std::string error;  // empty: accepted
};

// Each case gets its own stream, so no read position carries over. The streamed got.error() is
// evaluated only when the expectation fails, so it is not reached on an accepted result. A case
// that is wrongly accepted ends the rest of the table.
void RunTable(const std::vector<Case>& cases, const std::function<base::Result<void>(std::istream&)>& check) {
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    auto got = check(in);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

TEST(ParsePE, MachinesAndDamage) {
  std::string no_pe = Pe(0x14c);
  no_pe[0x80] = 'X';
  // The checks before the machine are the same whichever machine the build expects.
  for (std::string_view expected : {"386", "amd64"}) {
    SCOPED_TRACE(expected);
    // A read that gets no byte at all reports "EOF", and one that gets some but too few reports
    // "unexpected EOF". Hence 0 against 63 bytes of the DOS header, and a cut at 0x80, right where
    // the signature starts, against one at 0x83, three bytes into it.
    RunTable(
        {
            {"unknown machine passes", Pe(0x01c4), ""},
            {"empty", "", "更新包不是有效的可执行文件（读取文件头失败）：EOF"},
            {"short header", std::string(63, 'M'), "更新包不是有效的可执行文件（读取文件头失败）：unexpected EOF"},
            {"no MZ", std::string(64, 'x'), "更新包不是有效的 Windows 可执行文件（缺少 MZ 头）"},
            {"PE offset past the end", Pe(0x14c).substr(0, 0x80), "更新包 PE 头损坏：EOF"},
            {"PE header cut", Pe(0x14c).substr(0, 0x83), "更新包 PE 头损坏：unexpected EOF"},
            {"no PE signature", no_pe, "更新包不是有效的 Windows 可执行文件（缺少 PE 签名）"},
        },
        [&](std::istream& in) { return parsePE(in, expected); });
  }
}

TEST(ParsePE, TheBuildsOwnMachineOnly) {
  struct MachineCase {
    std::string expected;
    uint16_t machine;
    std::string error;  // empty: accepted
  };
  const std::vector<MachineCase> cases = {
      {"386", 0x014c, ""},
      {"386", 0x8664, "更新包架构不匹配：期望 386，实际是 amd64（跨架构升级请手动替换）"},
      {"386", 0xaa64, "更新包架构不匹配：期望 386，实际是 arm64（跨架构升级请手动替换）"},
      {"amd64", 0x8664, ""},
      {"amd64", 0x014c, "更新包架构不匹配：期望 amd64，实际是 386（跨架构升级请手动替换）"},
      {"amd64", 0xaa64, "更新包架构不匹配：期望 amd64，实际是 arm64（跨架构升级请手动替换）"},
  };
  for (const auto& c : cases) {
    std::istringstream in(Pe(c.machine));
    auto got = parsePE(in, c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.expected << " " << c.machine << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.expected << " " << c.machine;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(ParseELF, MachinesTypesAndDamage) {
  const std::string mismatch = "更新包架构不匹配：期望 amd64，实际是 ";
  RunTable(
      {
          {"x86-64 executable", Elf(2, 2, 62), ""},
          {"x86-64 position-independent", Elf(2, 3, 62), ""},
          {"i386", Elf(1, 2, 3), mismatch + "386（跨架构升级请手动替换）"},
          {"arm64", Elf(2, 3, 183), mismatch + "arm64（跨架构升级请手动替换）"},
          {"other machine", Elf(2, 2, 243), mismatch + "机器类型 243（跨架构升级请手动替换）"},
          {"shared object is fine, relocatable is not", Elf(2, 1, 62), "更新包不是可执行程序（ELF 类型 1）"},
          {"big-endian", [] { auto b = Elf(2, 2, 62); b[5] = 2; return b; }(), "更新包 ELF 头损坏：不是小端字节序"},
          {"a Windows program", Pe(0x14c), "更新包不是有效的 Linux 可执行文件（缺少 ELF 头）"},
          {"short", "\x7f" "ELF", "更新包不是有效的可执行文件（读取文件头失败）：unexpected EOF"},
      },
      ParseELF);
}

TEST(VerifyBinary, ThisBuildsOwnFormat) {
  kiv::testing::TempDir dir;
  // The test program itself is what this build's packages look like.
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  auto self = verifyBinary(*exe);
  EXPECT_TRUE(self.has_value()) << self.error().Text();
  {
    // The streams are temporaries, so both files are flushed and closed before verifyBinary opens
    // them.
    std::ofstream(dir / "i386.exe", std::ios::binary) << Pe(0x14c);
    std::ofstream(dir / "amd64.exe", std::ios::binary) << Pe(0x8664);
  }
  auto i386 = verifyBinary(dir / "i386.exe");
  auto amd64 = verifyBinary(dir / "amd64.exe");
#if defined(_WIN64)
  EXPECT_TRUE(amd64.has_value()) << amd64.error().Text();
  ASSERT_FALSE(i386.has_value());
  EXPECT_EQ(i386.error().Text(), "更新包架构不匹配：期望 amd64，实际是 386（跨架构升级请手动替换）");
#elif defined(_WIN32)
  EXPECT_TRUE(i386.has_value()) << i386.error().Text();
  ASSERT_FALSE(amd64.has_value());
  EXPECT_EQ(amd64.error().Text(), "更新包架构不匹配：期望 386，实际是 amd64（跨架构升级请手动替换）");
#else
  ASSERT_FALSE(i386.has_value());
  EXPECT_EQ(i386.error().Text(), "更新包不是有效的 Linux 可执行文件（缺少 ELF 头）");
  EXPECT_FALSE(amd64.has_value());
#endif
  auto missing = verifyBinary(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  // Only the prefix is compared, which keeps the reason that follows it free to differ.
  EXPECT_TRUE(missing.error().Text().starts_with("读取更新包失败：")) << missing.error().Text();
}

}  // namespace
}  // namespace kiv::updater
