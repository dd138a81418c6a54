#include "native/attachment_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

namespace io = native::attachment_io;

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/attachment_io_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& name : entries()) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(TempDir, WritesAndReadsBinaryContentWhole) {
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  ASSERT_EQ(io::write_file_replacing(path("a.bin"), data), 0);
  std::string back;
  ASSERT_EQ(io::read_file(path("a.bin"), back), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(entries(), std::vector<std::string>{"a.bin"});  // no temporary file is left
}

TEST_F(TempDir, ReplacesAnExistingFileAndKeepsItsMode) {
  { std::ofstream(path("f.txt")) << "old content that is longer"; }
  ASSERT_EQ(::chmod(path("f.txt").c_str(), 0640), 0);
  ASSERT_EQ(io::write_file_replacing(path("f.txt"), "new"), 0);
  EXPECT_EQ(slurp(path("f.txt")), "new");
  struct stat st;
  ASSERT_EQ(::stat(path("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(TempDir, FailuresReportErrnoAndLeaveNothingBehind) {
  EXPECT_EQ(io::write_file_replacing(path("missing/f.txt"), "x"), ENOENT);
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  { std::ofstream(path("sub/keep")) << "k"; }
  int err = io::write_file_replacing(path("sub"), "x");  // a folder is not replaced
  EXPECT_TRUE(err == EISDIR || err == ENOTEMPTY || err == EEXIST) << err;
  ::unlink(path("sub/keep").c_str());
  ::rmdir(path("sub").c_str());
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(io::write_file_replacing("", "x"), ENOENT);

  std::string out = "stale";
  EXPECT_EQ(io::read_file(path("nope"), out), ENOENT);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(io::read_file(dir_, out), EISDIR);
}

TEST_F(TempDir, EmptyContentMakesAnEmptyFile) {
  ASSERT_EQ(io::write_file_replacing(path("empty"), ""), 0);
  std::string back = "x";
  ASSERT_EQ(io::read_file(path("empty"), back), 0);
  EXPECT_EQ(back, "");
}
