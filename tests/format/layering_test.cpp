// The handler's folders include only what lies below them: format/ nothing
// but itself, blockstore/ the format, volume/ the block store, packets/ all
// three; none of them the host side or the tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path SourceRoot() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

TEST(Layering, HandlerIncludesPointDown) {
    const std::map<std::string, std::set<std::string>> allowed = {
        {"format", {"format", "platform"}},
        {"blockstore", {"blockstore", "format", "platform", "process"}},
        {"volume", {"volume", "blockstore", "format", "platform", "process"}},
        {"packets", {"packets", "volume", "blockstore", "format", "platform", "process"}},
    };
    for (const auto& [folder, below] : allowed) {
        fs::path dir = SourceRoot() / folder;
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const auto& file : fs::directory_iterator(dir)) {
            std::ifstream in(file.path());
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("#include \"", 0) != 0) continue;
                std::string target = line.substr(10, line.find('/', 10) - 10);
                EXPECT_TRUE(below.count(target)) << file.path().filename().string() << ": " << line;
            }
        }
    }
}

}  // namespace
