// Texts from a component list reach a terminal without the control characters
// a terminal would act on, in the list mode and in an unattended installation
// by the real executable; the JSON of the list still carries them, escaped.
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <string>
#include <vector>

#include "common/TerminalText.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

TEST(TerminalText, ControlCharactersBecomeQuestionMarks)
{
    // Literals such as "\x9b" "2J" are split because a hex escape takes in every hex digit that
    // follows, and the 2 would become part of it. The two bytes C2 9B are one character and give
    // one question mark; C2 A0 lies just past the C1 range and stays.
    struct Case {
        const char* name;
        const char* text;
        const char* shown;
    } cases[] = {
        {"plain", "Orvex Editor 6.3", "Orvex Editor 6.3"},
        {"newlineAndTabKept", "a\tb\nc\n", "a\tb\nc\n"},
        {"windowTitle", "\x1b]0;owned\x07title", "?]0;owned?title"},
        {"colours", "\x1b[31mred\x1b[0m", "?[31mred?[0m"},
        {"carriageReturn", "50%\rdone", "50%?done"},
        {"delete", "a\x7f", "a?"},
        {"c1InUtf8", "a\xc2\x9b" "2J", "a?2J"},
        {"lettersInUtf8Kept", "Caf\xc3\xa9 \xe2\x82\xac \xc2\xa0", "Caf\xc3\xa9 \xe2\x82\xac \xc2\xa0"},
        // Latin-1 "Café" and a C1 byte: only the C1 byte goes.
        {"c1ByteNotUtf8", "Caf\xe9 \x9b" "2J", "Caf\xe9 ?2J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TerminalSafeText(c.text), c.shown);
    }
}

// Bytes a terminal acts on: C0 but newline and tab, and DEL.
bool HoldsC0OrDelete(const std::string& text)
{
    // The byte must be unsigned: as a signed char, a byte from 0x80 up is negative, and the
    // comparison with 0x20 would take the letters of UTF-8 text for control characters.
    for (unsigned char byte : text) {
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f)
            return true;
    }
    // Bytes 0x80 to 0x9f are not looked for, as they also occur inside ordinary UTF-8 characters,
    // such as the 0x82 in E2 82 AC.
    return false;
}

// Serves an altered component list next to the release's own. The copy has one fixed name, so each
// case overwrites the list of the case before, and a single unlink in TearDown removes the last
// one.
class HostileTitles : public ServedReleaseTest {
protected:
    // Settings naming a copy of the served list whose editor has this title
    // and description.
    std::string SettingsWithEditorText(const std::string& text)
    {
        std::string list = ReadFile(release->componentListPath);
        const size_t group = list.find("[Orvex]\n");
        const size_t title = list.find("title=", group);
        // The replaced span runs from "title=" to the end of the description line, and keys
        // between the two are dropped with it. The group must hold both keys, the title first, or
        // the length handed to replace would be meaningless.
        const size_t afterDescription = list.find('\n', list.find("description=", group));
        list.replace(title, afterDescription - title, "title=" + text + "\ndescription=" + text);
        WriteFile(release->folder + "/" + kListName, list);
        const std::string path = MakeTempFolder("settings") + "/settings.ini";
        WriteFile(path, "[settings]\nsample=" + server.Url(std::string("/") + kListName) + "\n");
        return path;
    }
    void TearDown() override { g_unlink((release->folder + "/" + kListName).c_str()); }

    static constexpr const char* kListName = "hostile-titles.ini";
};

// Each case goes through the executable three times with the same settings: the plain list, the
// JSON list and an unattended installation. The first and last must show the defused text, the
// second must give the text back to a JSON reader.
TEST_F(HostileTitles, ReachTheTerminalDefusedAndTheJsonWhole)
{
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
        std::string inJson; // what a JSON reader gets back
    } cases[] = {
        {"windowTitle", "Orvex \x1b]0;owned\x07 Editor", "Orvex ?]0;owned? Editor", ""},
        {"colours", "Orvex \x1b[31mEditor", "Orvex ?[31mEditor", ""},
        {"carriageReturn", "Orvex\rEditor", "Orvex?Editor", ""},
        {"delete", "Orvex\x7f Editor", "Orvex? Editor", ""},
        {"c1InUtf8", "Orvex \xc2\x9b" "2J Editor", "Orvex ?2J Editor", ""},
        // JSON strings are UTF-8: the byte that is not comes back replaced.
        {"c1ByteNotUtf8", "Orvex \x9b" "2J Editor", "Orvex ?2J Editor", "Orvex \xef\xbf\xbd" "2J Editor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string withText = SettingsWithEditorText(c.text);
        // An empty inJson stands for a text that comes back unchanged; only a text that is not
        // valid UTF-8 names its own result.
        const std::string inJson = c.inJson.empty() ? c.text : c.inJson;

        ProgramRun list;
        list.arguments = {"--list-components", "--inifile", withText};
        ProgramResult listed = RunOrvexSetup(list);
        EXPECT_EQ(listed.exitStatus, 0) << listed.out;
        // The closing line break is part of the search, so nothing may follow the title on its
        // line.
        EXPECT_NE(listed.out.find(" (*) Orvex: " + c.shown + "\n"), std::string::npos) << listed.out;
        EXPECT_FALSE(HoldsC0OrDelete(listed.out)) << listed.out;

        ProgramRun json;
        json.arguments = {"--list-components", "--json", "--inifile", withText};
        ProgramResult document = RunOrvexSetup(json);
        EXPECT_EQ(document.exitStatus, 0) << document.err;
        // Holds for the JSON as well, because control characters inside its strings are written as
        // escapes and become bytes again only in the parser.
        EXPECT_FALSE(HoldsC0OrDelete(document.out)) << document.out;
        g_autoptr(JsonParser) parser = json_parser_new();
        ASSERT_TRUE(json_parser_load_from_data(parser, document.out.c_str(), -1, nullptr)) << document.out;
        // The node, the array and the object belong to the parser and are valid only as long as it
        // lives, so none of them is released here.
        JsonObject* editor = json_array_get_object_element(json_node_get_array(json_parser_get_root(parser)), 0);
        EXPECT_EQ(json_object_get_string_member(editor, "title"), inJson);
        EXPECT_EQ(json_object_get_string_member(editor, "description"), inJson);

        ProgramRun install;
        install.arguments = {"--unattended", "--accept-license", "--inifile", withText, "--components", "Orvex",
                             "--install-location", MakeTempFolder(c.name) + "/Orvex"};
        ProgramResult installed = RunOrvexSetup(install);
        EXPECT_EQ(installed.exitStatus, 0) << installed.out;
        // The line break in front makes the status start its own line, so a title that could
        // overwrite the line or run on from another would not match.
        EXPECT_NE(installed.out.find("\nDownloading " + c.shown + "\n"), std::string::npos) << installed.out;
        EXPECT_NE(installed.out.find("\nInstalling " + c.shown + "\n"), std::string::npos) << installed.out;
        // The raw text must not appear anywhere in the output, not just not in the two status
        // lines checked above.
        EXPECT_EQ(installed.out.find(c.text), std::string::npos) << installed.out;
        EXPECT_FALSE(HoldsC0OrDelete(installed.out)) << installed.out;
    }
}

} // namespace
