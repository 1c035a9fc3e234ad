#pragma once

namespace kest::platform {
class ImageList;
}

namespace kest {

// Draws the main window's 16 x 16 images into `images`, under the keys the
// window uses, in their order: "Delete", "Open", "New", "UserActive",
// "UserInactive", "SuperUserActive", "SuperUserInactive", "Option",
// "OptionBlank", "SortUp", "SortDown", "EventInform", "EventNormal",
// "EventUrgent", "List", "Help".
void DrawImageList16(platform::ImageList& images);

}  // namespace kest
