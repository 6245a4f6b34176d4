#include "XmlPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "XmlTestSupport.h"

namespace qx {
namespace {

TEST(XmlPool, BlocksAreDistinctWritableAndComeBackAcrossThreads) {
  std::vector<std::pair<void*, size_t>> blocks;
  for (size_t size : {1, 16, 17, 100, 512, 513, 4096})
    for (int i = 0; i < 100; ++i) {
      void* block = XmlPoolAlloc(size);
      std::memset(block, 0xA5, size);
      blocks.emplace_back(block, size);
    }
  std::set<void*> distinct;
  for (const auto& [block, size] : blocks) distinct.insert(block);
  EXPECT_EQ(blocks.size(), distinct.size());
  // Freed on another thread, which then ends: its blocks go to the shared
  // list and are handed out again here.
  std::thread([&] {
    for (const auto& [block, size] : blocks) XmlPoolFree(block, size);
  }).join();
  for (int i = 0; i < 1000; ++i) XmlPoolFree(XmlPoolAlloc(48), 48);
}

TEST(XmlPool, DocumentsBuiltAndFreedOnDifferentThreads) {
  Ref<IXmlDocument> doc;
  std::thread([&] {
    doc = NewXmlDocument("root", "1.0", "", nullptr);
    for (int i = 0; i < 1000; ++i) doc->GetDocumentElement()->AppendElement("e")->SetAttr("a", "1");
  }).join();
  EXPECT_EQ(1000, doc->GetDocumentElement()->GetChildNodes()->GetCount());
  doc = nullptr;
  Ref<IXmlDocument> again = NewXmlDocument("root", "1.0", "", nullptr);
  again->LoadXML("<r><a x='1'/><b/></r>");
  EXPECT_EQ("r", again->GetDocumentElement()->GetNodeName());
}

}  // namespace
}  // namespace qx
