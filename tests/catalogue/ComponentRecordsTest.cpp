/*
 * Loads short component lists and checks the records that ComponentManager builds from them,
 * in-process and in unattended mode. Each test first has to load its list with UseComponentList,
 * since the lookups read that shared, static catalogue state. Records come back as separate heap
 * objects that the tests free, through the Record alias or with delete. The last test gives its
 * records to the install list instead and lets Cleanup dispose of them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalogue/ComponentManager.h"
#include "common/Options.h"
#include "support/CatalogueFixtures.h"

using catalogue_testing::UseComponentList;

namespace {

using Record = std::unique_ptr<ComponentManager::Component>;

class ComponentRecords : public catalogue_testing::ConsoleCatalogueTest {
protected:
    // Takes ownership of the new record, so a test that stops at a failed assertion still frees
    // it.
    Record For(const char* group) { return Record(ComponentManager::GetComponentForGroup(group)); }
};

// The same text goes into both size keys, so both fields must parse alike. 18446744073709551615 is
// 2^64 - 1, and one more has to stay at that maximum instead of wrapping round to 0.
TEST_F(ComponentRecords, UnsignedValuesFollowStrtoull)
{
    struct Case {
        const char* name;
        const char* line; // empty: no key
        guint64 expected;
    };
    const Case cases[] = {
        {"plain", "1234", 1234},
        {"digitsThenLetters", "1234abc", 1234},
        {"noDigits", "abc", 0},
        {"absent", "", 0},
        {"leadingBlanksSkipped", "   77", 77},
        {"largest", "18446744073709551615", G_MAXUINT64},
        {"aboveLargestSaturates", "18446744073709551616", G_MAXUINT64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string list = "[Pkg]\ntitle=Pkg\n";
        // An empty line leaves both keys out altogether, so that case covers a missing key and not
        // a key with an empty value.
        if (*c.line)
            list += std::string("size=") + c.line + "\ninstalledsize=" + c.line + "\n";
        ASSERT_TRUE(UseComponentList(list));
        Record record = For("Pkg");
        EXPECT_EQ(record->size, c.expected);
        EXPECT_EQ(record->installedSize, c.expected);
    }
}

// Values are taken without key file unescaping: the \\n in this source is a backslash and an n in
// the list, and both characters must still be there in the record.
TEST_F(ComponentRecords, FieldsAreRawValuesWithDefaults)
{
    ASSERT_TRUE(UseComponentList("[Full]\n"
                                 "title=Full Title\n"
                                 "description=Two\\nlines \\t raw\n"
                                 "url=pkg/x.tar.xz\n"
                                 "md5=0123456789abcdef0123456789abcdef\n"
                                 "install=true\nmandatory=true\nrequires_orvex=true\n"
                                 "title[de]=Voller Titel\n"
                                 "[Bare]\n"
                                 "install=yes please\n"));
    Record full = For("Full");
    EXPECT_STREQ(full->name, "Full");
    EXPECT_STREQ(full->title, "Full Title");
    EXPECT_STREQ(full->description, "Two\\nlines \\t raw");
    // A local list has no URL to be relative to, so nothing but the slash comes before the value
    // of the key.
    EXPECT_STREQ(full->url, "/pkg/x.tar.xz");
    EXPECT_STREQ(full->md5, "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(full->install);
    EXPECT_TRUE(full->mandatory);
    EXPECT_TRUE(full->requiresEditor);
    EXPECT_EQ(full->path, nullptr);
    EXPECT_FALSE(full->downloaded);

    Record bare = For("Bare");
    EXPECT_EQ(bare->title, nullptr);
    EXPECT_EQ(bare->description, nullptr);
    EXPECT_EQ(bare->md5, nullptr);
    EXPECT_FALSE(bare->install) << "an unparsable boolean is false";
    EXPECT_FALSE(bare->mandatory);
    EXPECT_FALSE(bare->requiresEditor);
    EXPECT_EQ(bare->size, 0u);
    // No "url": the URL names no package, so it can never fetch the list's folder.
    EXPECT_STREQ(bare->url, "/(null)");
}

TEST_F(ComponentRecords, RecordsAreFreshAndIndependent)
{
    ASSERT_TRUE(UseComponentList("[Pkg]\ntitle=Pkg\nurl=p.pkg\nsize=5\n"));
    Record first = For("Pkg");
    ComponentManager::Component* second = ComponentManager::GetComponentForGroup("Pkg");
    ASSERT_NE(first.get(), second);
    EXPECT_STREQ(first->url, second->url);
    EXPECT_NE(first->url, second->url) << "each record owns its strings";
    // A heap copy and not a literal, because the record owns its strings.
    first->path = g_strdup("/somewhere/p.pkg");
    EXPECT_EQ(second->path, nullptr);
    // Deleting one record before reading the other would expose strings shared between them.
    delete second;
    EXPECT_STREQ(first->title, "Pkg");
    EXPECT_EQ(first->size, 5u);
}

// The names are deliberately not in alphabetical order, so a sorted result would fail.
TEST_F(ComponentRecords, AllComponentsInFileOrder)
{
    ASSERT_TRUE(UseComponentList("[Zeta]\n[Alpha]\n[Mid]\n"));
    std::vector<std::string> names;
    for (ComponentManager::Component* component : ComponentManager::GetAllComponents()) {
        names.push_back(component->name);
        // The caller owns each record returned; its name was copied into the vector before this.
        delete component;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
}

// Being ready means that a list was loaded, not that it offers something.
TEST_F(ComponentRecords, EmptyListIsReadyWithoutComponents)
{
    ASSERT_TRUE(UseComponentList(""));
    EXPECT_TRUE(ComponentManager::IsReady());
    EXPECT_TRUE(ComponentManager::GetAllComponents().empty());
}

// The match is exact and case-sensitive, and the first group in file order wins when titles
// repeat. An empty title must not find the group that has no title.
TEST_F(ComponentRecords, TitleLookup)
{
    ASSERT_TRUE(UseComponentList("[Untitled]\n[One]\ntitle=Same\n[Two]\ntitle=Same\n[Three]\ntitle=Other\n"));
    struct Case {
        const char* title;
        const char* group; // null: no group
    };
    const Case cases[] = {
        {"Same", "One"}, {"Other", "Three"}, {"other", nullptr}, {"Missing", nullptr}, {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        char* group = GetGroupForTitle(ComponentManager::KeyFile(), c.title);
        if (c.group)
            EXPECT_STREQ(group, c.group);
        else
            EXPECT_EQ(group, nullptr);
        // The name is the caller's to free; g_free accepts the null of a failed lookup.
        g_free(group);
    }
}

// Cleanup has to work on an empty list, on one to which a null was added between two records, and
// again straight after itself. The records are not deleted here, since the list has taken them
// over.
TEST_F(ComponentRecords, CleanupEmptiesTheInstallListAndIsRepeatable)
{
    ASSERT_TRUE(UseComponentList("[Pkg]\n"));
    ComponentManager::Cleanup();
    ComponentManager::AddToInstallList(ComponentManager::GetComponentForGroup("Pkg"));
    ComponentManager::AddToInstallList(nullptr);
    ComponentManager::AddToInstallList(ComponentManager::GetComponentForGroup("Pkg"));
    ComponentManager::Cleanup();
    EXPECT_TRUE(ComponentManager::InstallList().empty());
    ComponentManager::Cleanup();
    EXPECT_TRUE(ComponentManager::InstallList().empty());
}

} // namespace
