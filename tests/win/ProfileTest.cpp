/*
 * Checks the Windows profile functions for INI files against files in a per-test temporary folder,
 * using POSIX stat and chmod to inspect file modes. Reads cover trimming, quotes, case-insensitive
 * matching, defaults, buffer cuts and the key and section lists. Writes cover replacing, adding
 * and removing lines while leaving the rest of the file byte for byte, refusing line breaks,
 * several keys in one write, concurrent writers, and file modes.
 */
#include "platform/win/windows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"

namespace {

class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", tmp_.File("run").c_str(), 1);
    ini_ = tmp_.File("orv.ini");
  }
  // Reads one value through a buffer of size characters. Shorter buffers exercise the cutting
  // rules.
  std::string Get(const char* section, const char* key, const char* def = "", DWORD size = 256) {
    // Eight spare bytes of '#' past the declared size keep buf[n] in range. They also make a
    // missing terminator show as '#' rather than a stray zero.
    std::string buf(size + 8, '#');
    DWORD n = GetPrivateProfileStringA(section, key, def, &buf[0], size, ini_.c_str());
    EXPECT_EQ(buf[n], '\0') << "the result is null-terminated right after its length";
    return buf.substr(0, n);
  }

  TempFolder tmp_;
  std::string ini_;
};

// CRLF text with a key repeated in another case, quoted values, an empty value, a section name
// with blanks inside its brackets and a second [Main] section later on.
const char kIni[] =
    "; shared settings\r\n"
    "[Main]\r\n"
    "Username = alice \r\n"
    "username=shadowed\r\n"
    "Password=\"  spaced secret  \"\r\n"
    "Single='quoted'\r\n"
    "Mixed=\"not a pair'\r\n"
    "Inner=a \"b\" c\r\n"
    "Empty=\r\n"
    "\r\n"
    "[ proxy ]\r\n"
    "UseProxy=1\r\n"
    "ProxyPort=  8080\r\n"
    "Negative=-5\r\n"
    "Junk=12abc\r\n"
    "Letters=abc\r\n"
    "[Main]\r\n"
    "Late=second section\r\n";

TEST_F(Profile, ReadRulesTable) {
  TempFolder::Write(ini_, kIni);
  struct Case {
    const char* section;
    const char* key;
    const char* def;
    const char* want;
  } cases[] = {
      {"Main", "Username", "x", "alice"},        // trimmed on both sides
      {"MAIN", "USERNAME", "x", "alice"},        // case-insensitive; the first key wins
      {"Main", "Password", "", "  spaced secret  "},  // one pair of quotes removed, inside kept
      {"Main", "Single", "", "quoted"},
      {"Main", "Mixed", "", "\"not a pair'"},
      {"Main", "Inner", "", "a \"b\" c"},
      {"Main", "Empty", "dflt", ""},             // present but empty: not the default
      {"Main", "Missing", "dflt  ", "dflt"},     // default, its trailing blanks dropped
      {"Main", "Missing", nullptr, ""},
      {"Proxy", "ProxyPort", "0", "8080"},       // section name trimmed inside brackets
      {"Main", "Late", "first only", "first only"},  // the first [Main] is the one read
      {"Nowhere", "Username", "d", "d"},
  };
  // The section and key in each failure message show which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(Get(c.section, c.key, c.def), c.want) << c.section << "/" << c.key;
}

TEST_F(Profile, CutsToTheBufferAsWindowsDoes) {
  TempFolder::Write(ini_, kIni);
  // Room for size - 1 characters plus the null: size 4 gives "ali".
  EXPECT_EQ(Get("Main", "Username", "", 4), "ali");  // size - 1 characters
  EXPECT_EQ(Get("Main", "Username", "", 5), "alic") << "no room for the last one and the null";
  EXPECT_EQ(Get("Main", "Username", "", 6), "alice");
  EXPECT_EQ(Get("Main", "Username", "", 1), "");
  EXPECT_EQ(Get("Main", "Missing", "defaultvalue", 5), "defa");

  // Key list: each name null-terminated, the list ending in a second null.
  char list[64];
  // A null key asks for the section's key names. 41 = 9 for UseProxy, 10 for ProxyPort, 9 for
  // Negative, 5 for Junk and 8 for Letters.
  DWORD n = GetPrivateProfileStringA("proxy", nullptr, "", list, sizeof list, ini_.c_str());
  EXPECT_EQ(std::string(list, n), std::string("UseProxy\0ProxyPort\0Negative\0Junk\0Letters\0", 41));
  EXPECT_EQ(list[n], '\0');
  // Cut: size - 2, and still two nulls at the end.
  n = GetPrivateProfileStringA("proxy", nullptr, "", list, 12, ini_.c_str());
  // With 12 bytes the count is size - 2, here 10. That is "UseProxy\0P", followed by the two
  // closing nulls.
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::string(list, 12), std::string("UseProxy\0P\0\0", 12));
  n = GetPrivateProfileStringA(nullptr, nullptr, "", list, sizeof list, ini_.c_str());
  // Section names are listed in file order with blanks trimmed, so both [Main] sections appear: 16
  // = 5 + 6 + 5.
  EXPECT_EQ(std::string(list, n), std::string("Main\0proxy\0Main\0", 16));
}

TEST_F(Profile, IntegerReading) {
  TempFolder::Write(ini_, kIni);
  const char* f = ini_.c_str();
  EXPECT_EQ(GetPrivateProfileIntA("Proxy", "UseProxy", 7, f), 1u);
  EXPECT_EQ(GetPrivateProfileIntA("PROXY", "proxyport", 7, f), 8080u);
  // Leading digits are taken and the rest ignored. "abc" gives 0, not the default. An empty value
  // gives the default, unlike the string read.
  EXPECT_EQ(GetPrivateProfileIntA("Proxy", "Junk", 7, f), 12u);
  EXPECT_EQ(GetPrivateProfileIntA("Proxy", "Letters", 7, f), 0u);
  // The value comes back as UINT, so the cast recovers -5.
  EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntA("Proxy", "Negative", 7, f)), -5);
  EXPECT_EQ(GetPrivateProfileIntA("Proxy", "Missing", 7, f), 7u);
  EXPECT_EQ(GetPrivateProfileIntA("Main", "Empty", 7, f), 7u);
  EXPECT_EQ(GetPrivateProfileIntA("Proxy", "UseProxy", 3, tmp_.File("none.ini").c_str()), 3u);
}

TEST_F(Profile, WriteKeepsEveryOtherLine) {
  TempFolder::Write(ini_, kIni);
  const char* f = ini_.c_str();
  // The first key matching without regard to case is replaced with the spelling given and no
  // blanks. The shadowed second key stays.
  ASSERT_TRUE(WritePrivateProfileStringA("main", "USERNAME", "bob", f));
  std::string expected = kIni;
  // 19 is the length of "Username = alice \r\n".
  expected.replace(expected.find("Username = alice \r\n"), 19, "USERNAME=bob\r\n");
  EXPECT_EQ(TempFolder::Read(ini_), expected);
  EXPECT_EQ(Get("Main", "Username"), "bob");

  // A new key goes to the end of its section, before the blank line.
  ASSERT_TRUE(WritePrivateProfileStringA("Main", "FutUsername", "carol", f));
  // Adding 8 skips past "Empty=\r\n". The new line keeps the file's CRLF endings.
  expected.replace(expected.find("Empty=\r\n") + 8, 0, "FutUsername=carol\r\n");
  EXPECT_EQ(TempFolder::Read(ini_), expected);

  // A new section goes to the end of the file.
  ASSERT_TRUE(WritePrivateProfileStringA("Extra", "k", "v", f));
  // A blank line separates the new section from the one before.
  expected += "\r\n[Extra]\r\nk=v\r\n";
  EXPECT_EQ(TempFolder::Read(ini_), expected);

  // Removing a key, then a section.
  ASSERT_TRUE(WritePrivateProfileStringA("Proxy", "Junk", nullptr, f));
  expected.replace(expected.find("Junk=12abc\r\n"), 12, "");
  EXPECT_EQ(TempFolder::Read(ini_), expected);
  // A null key removes the whole section, so the read falls back to the default.
  ASSERT_TRUE(WritePrivateProfileStringA("Extra", nullptr, nullptr, f));
  EXPECT_EQ(Get("Extra", "k", "gone"), "gone");
}

TEST_F(Profile, WriteCreatesAPrivateFileAndRefusesLineBreaks) {
  const char* f = ini_.c_str();
  ASSERT_TRUE(WritePrivateProfileStringA("Main", "Username", "", f));
  ASSERT_TRUE(WritePrivateProfileStringA("Main", "Password", "", f));
  // A file created from nothing gets plain "\n" endings.
  EXPECT_EQ(TempFolder::Read(ini_), "[Main]\nUsername=\nPassword=\n");
  struct stat st;
  ASSERT_EQ(::stat(f, &st), 0);
  // A newly created file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A password with a line break would plant a second line (or section).
  EXPECT_FALSE(WritePrivateProfileStringA("Main", "Password", "x\n[Other]\nk=v", f));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A key holding '=' and a section holding ']' are refused too. The next line shows that none of
  // the refused writes touched the file.
  EXPECT_FALSE(WritePrivateProfileStringA("Main", "a=b", "v", f));
  EXPECT_FALSE(WritePrivateProfileStringA("Ma]in", "k", "v", f));
  EXPECT_EQ(TempFolder::Read(ini_), "[Main]\nUsername=\nPassword=\n");

  // A folder that does not exist is not created.
  EXPECT_FALSE(WritePrivateProfileStringA("Main", "k", "v", tmp_.File("no/such.ini").c_str()));
  // The error is ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Keys written together land where single writes would put them, in one
// replacement of the file; one refused key writes none of them.
TEST_F(Profile, KeysWrittenTogetherKeepTheLayoutOfSingleWrites) {
  const std::string single = tmp_.File("single.ini");
  // Three starting files: empty, kIni, and one where [Main] ends in a blank line before another
  // section.
  for (const char* start : {"", kIni, "[Main]\nUsername=old\nOther=kept\n\n[Next]\nk=v\n"}) {
    SCOPED_TRACE(start);
    TempFolder::Write(ini_, start);
    TempFolder::Write(single, start);
    ASSERT_TRUE(orvwin::WritePrivateProfileKeys("Main", {{"Username", "bob"}, {"Password", "b1"}}, ini_.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("Main", "Username", "bob", single.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("Main", "Password", "b1", single.c_str()));
    // A second file given the same content and two single writes is the reference layout.
    EXPECT_EQ(TempFolder::Read(ini_), TempFolder::Read(single));

    const std::string before = TempFolder::Read(ini_);
    EXPECT_FALSE(orvwin::WritePrivateProfileKeys("Main", {{"Username", "eve"}, {"Password", "x\ny=z"}}, ini_.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The whole batch is refused, so the file is unchanged to the byte.
    EXPECT_EQ(TempFolder::Read(ini_), before);
  }
}

// Four threads each write ten keys of their own to one file. Every key must survive, so no write
// may overwrite the file with a copy missing another thread's key.
TEST_F(Profile, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        std::string key = "K" + std::to_string(t) + "_" + std::to_string(i);
        WritePrivateProfileStringA("Main", key.c_str(), std::to_string(i).c_str(), ini_.c_str());
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i) {
      std::string key = "K" + std::to_string(t) + "_" + std::to_string(i);
      // The default of -1 reads back as the largest UINT, so a lost key cannot pass as any i.
      EXPECT_EQ(GetPrivateProfileIntA("Main", key.c_str(), -1, ini_.c_str()), static_cast<UINT>(i)) << key;
    }
}

TEST_F(Profile, ExistingFileKeepsItsMode) {
  TempFolder::Write(ini_, "[Main]\n");
  ::chmod(ini_.c_str(), 0640);
  ASSERT_TRUE(WritePrivateProfileStringA("Main", "k", "v", ini_.c_str()));
  struct stat st;
  ASSERT_EQ(::stat(ini_.c_str(), &st), 0);
  // Writing to an existing file keeps its 0640 mode instead of the 0600 given to new files.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
