// The remaining stored records, and the list of every table of the database file.
#pragma once

#include <string>
#include <vector>

#include "internal/database/controller_tables.h"
#include "internal/database/dataplane_tables.h"
#include "internal/database/table.h"

namespace vantle::database {

// serial_number: the device serial number in the row with id 1.
struct SerialNumberDB : Model {
  std::string SN;
  static const Table<SerialNumberDB>& Schema();
};

// jump_to_service: one entry per name.
struct JumpToServiceDB : Model {
  std::string Name;
  std::string Type;
  std::string Port;
  static const Table<JumpToServiceDB>& Schema();
};

// service_toggle: the user's service switch and start-at-boot switch; one row.
struct ServiceToggleDB : Model {
  bool Enable = false;
  bool EnableOnBoot = false;
  static const Table<ServiceToggleDB>& Schema();
};

// auth_account: the stored controller account; the password is stored sealed by its
// owner, never in clear.
struct AccountDB : Model {
  std::string Username;
  std::string Password;
  static const Table<AccountDB>& Schema();
};

// device_auth_required: device authorisation is required; one row.
struct RequiredDB : Model {
  bool Required = false;
  static const Table<RequiredDB>& Schema();
};

// Every shared table, in a fixed order (the order of a fresh file's schema).
const std::vector<const TableMeta*>& AllTables();

}  // namespace vantle::database
