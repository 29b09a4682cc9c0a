// The one table of methods the page can call on App. Arguments arrive as a
// JSON array, results leave as JSON (null for "none"); an error rejects the
// page's call with its text.
//
//   name                 arguments                 result
//   GetState             []                        View object (the page's first view;
//                                                  later changes come as events; written
//                                                  as text, a large list's tree is slow)
//   Log                  [text]                    null
//   Quit                 []                        null
//   AddSubscription      [text: the link]          text: the new subscription's id
//                                                  (downloads it first)
//   RenameSubscription   [text: id, text: name]    null ("" = the provider's name)
//   RemoveSubscription   [text: id]                null (disconnects when its node is in use)
//   RefreshSubscription  [text: id]                null
//   RefreshAllSubscriptions []                     null (each with a link, one at a time)
//   AddNodes             [text: share links]       integer (nodes added by hand)
//   CancelRefresh        []                        null
//   SelectNode           [text: node identifier]   null
//   SetMode              [text: "rule"|"global"|"direct"]  null
//   UpdateSettings       [SettingsPatch object]    null
//   Connect              []                        null
//   Disconnect           []                        null
//   TestLatency          [text: node identifier]   integer (milliseconds)
//   TestAllLatency       []                        null
//   InstallHelper        []                        null
//   UninstallHelper      []                        null
//   CopyProxyCommand     []                        null (the command is on the clipboard)
//   RestoreProxy         []                        null (the system proxy back after
//                                                  the helper ended; starts one first)
//
// A call with the wrong number or kind of arguments is rejected with
// "调用参数无效：<method>" before the method runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/shell/shell.h"

namespace korvale {

// The table for `app`, which must outlive every call made through it.
std::vector<std::pair<std::string, BoundCall>> BoundMethods(App& app);

}  // namespace korvale
