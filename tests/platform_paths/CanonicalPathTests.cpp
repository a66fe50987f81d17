#include "platform/CanonicalPath.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using namespace tarnvelle;

TEST(CanonicalPath, DotComponentsAreRecognised)
{
    for (auto path : { "/a/..", "/a/./b", "/.", "/a/../b", "..", "./x" })
        EXPECT_TRUE(canonicalpath::hasDotComponent(path)) << path;
    for (auto path : { "/a/b", "/a/.hidden", "/a/..b", "/a//b", "/" })
        EXPECT_FALSE(canonicalpath::hasDotComponent(path)) << path;
}

TEST(CanonicalPath, LinksAreResolvedAndMissingTailsAppended)
{
    test::TempFolder temp;
    const auto real = temp.file().getChildFile("real");
    real.getChildFile("inner").createDirectory();
    const auto link = temp.file().getChildFile("link");
    ASSERT_TRUE(real.createSymbolicLink(link, true));
    const auto base = *canonicalpath::resolve(temp.file());

    EXPECT_EQ(*canonicalpath::resolve(link.getChildFile("inner")), base + "/real/inner");
    EXPECT_EQ(*canonicalpath::resolve(link.getChildFile("inner/not/yet")), base + "/real/inner/not/yet");
    EXPECT_EQ(*canonicalpath::resolve(link), base + "/real");
    EXPECT_EQ(*canonicalpath::resolve(link, false), base + "/link");
    EXPECT_EQ(*canonicalpath::resolve(juce::String("/")), "/");

    const auto dangling = temp.file().getChildFile("dangling");
    ASSERT_TRUE(temp.file().getChildFile("gone").createSymbolicLink(dangling, true));
    EXPECT_EQ(*canonicalpath::resolve(dangling), base + "/dangling");

    EXPECT_FALSE(canonicalpath::resolve(juce::String("relative/path")));
    EXPECT_FALSE(canonicalpath::resolve(link.getFullPathName() + "/../x"));

    const auto loop = temp.file().getChildFile("loop");
    ASSERT_TRUE(loop.createSymbolicLink(loop, true));
    EXPECT_FALSE(canonicalpath::resolve(loop.getChildFile("x")));
}

TEST(CanonicalPath, InsideComparesWholeComponents)
{
    EXPECT_TRUE(canonicalpath::isInside("/a/b/c", "/a/b"));
    EXPECT_FALSE(canonicalpath::isInside("/a/bc", "/a/b"));
    EXPECT_FALSE(canonicalpath::isInside("/a/b", "/a/b"));
    EXPECT_TRUE(canonicalpath::isSameOrInside("/a/b", "/a/b"));
    EXPECT_TRUE(canonicalpath::isInside("/x", "/"));
    EXPECT_FALSE(canonicalpath::isInside("/", "/"));
}
