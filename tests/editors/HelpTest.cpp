// F1 in each editor opens that editor's own help page.

#include <gtest/gtest.h>

#include <QTest>

#include "editors/frmList.h"
#include "editors/frmOption.h"
#include "editors/frmUser.h"
#include "platform/Help.h"

namespace kest {
namespace {

TEST(EditorHelp, F1OpensTheEditorsOwnPage) {
    frmUser user;
    frmOption option;
    frmList list;
    // Each editor window is paired with the page name that F1 in it is expected to show.
    const std::pair<QWidget*, const char*> editors[] = {
        {&user, "User.chm"}, {&option, "Option.chm"}, {&list, "List.chm"}};
    for (const auto& [window, page] : editors) {
        // The count is cumulative, so each round checks that its own F1 press added exactly one,
        // e.g. 2 before and 3 after.
        const int before = platform::HelpShownCount();
        QTest::keyClick(window, Qt::Key_F1);
        EXPECT_EQ(platform::HelpShownCount(), before + 1) << page;
        EXPECT_EQ(platform::LastHelpShown(), page);
        ASSERT_NE(platform::HelpViewer(), nullptr);
        EXPECT_FALSE(platform::HelpViewer()->windowTitle().isEmpty());
        // The viewer is deleted so that no help window stays open when the loop moves on to the
        // next editor.
        delete platform::HelpViewer();
    }
}

}  // namespace
}  // namespace kest
