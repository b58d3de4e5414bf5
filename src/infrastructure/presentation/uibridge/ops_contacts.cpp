// The address book: the area is not wired to the bridge yet, so every one of its
// page operations answers its fixed "unavailable" failure.
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

void addContactOps(std::vector<Op>& ops) {
  ops.push_back(Unavailable("ContactsList", "contacts_list"));
  ops.push_back(Unavailable("ContactGet", "contact_get"));
  ops.push_back(Unavailable("ContactSave", "contact_save"));
  ops.push_back(Unavailable("ContactDelete", "contact_delete"));
  ops.push_back(Unavailable("ContactSetFavorite", "contact_favorite"));
  ops.push_back(Unavailable("ContactBlock", "contact_block"));
  ops.push_back(Unavailable("ContactSetAvatar", "contact_avatar"));
  ops.push_back(Unavailable("ContactRemoveAvatar", "contact_avatar_remove"));
  ops.push_back(Unavailable("ContactFetchPicture", "contact_picture"));
  ops.push_back(Unavailable("ContactGroups", "contact_groups"));
  ops.push_back(Unavailable("ContactGroupCreate", "contact_group"));
  ops.push_back(Unavailable("ContactGroupRename", "contact_group"));
  ops.push_back(Unavailable("ContactGroupDelete", "contact_group"));
  ops.push_back(Unavailable("ContactsImportOpen", "contacts_import"));
  ops.push_back(Unavailable("ContactsImportApply", "contacts_import"));
  ops.push_back(Unavailable("ContactsImportCancel", "contacts_import"));
  ops.push_back(Unavailable("ContactsExport", "contacts_export"));
  ops.push_back(Unavailable("ContactNames", "contact_names"));
}

}  // namespace tovu::uibridge
