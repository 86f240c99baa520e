// The menu commands the explorer's panel handles, and its toolbar's tools.
#pragma once

namespace Norvane {

enum ExplorerCommand : int {
  kCmdBack = 2001,
  kCmdForward = 2002,
  kCmdUp = 2003,
  kCmdRefresh = 2004,
  kCmdViews = 2005,
  kCmdDelete = 2006,
  kCmdPaste = 2007,
  kCmdCopy = 2008,
  kCmdCut = 2009,
  kCmdNewFolder = 2010,
  kCmdNewManagementPolicy = 2011,
  kCmdProperties = 2012,
  kCmdImport = 2013,
  kCmdExport = 2014,
  kCmdOpen = 2015,
  kCmdRename = 2016,
  kCmdLinkOnDesktop = 2017,
  kCmdLinkInEmail = 2018,
  kCmdLinkAsText = 2019,
  kCmdRemoteManagement = 2020,
  kCmdBuyVault = 2021,
  kCmdToggleBlock = 2023,
  kCmdPostedMessage = 2024,
  kCmdManagementLogs = 2025,
  kCmdNewDuplicationPolicy = 2026,
  kCmdNewDistributionPolicy = 2027,
  kCmdSyncLink = 2028,
  kCmdSearchResult = 2029,
  kCmdFindFiles = 2030,
};

// Toolbar tools, in order from the left.
inline constexpr int kFirstTool = 1000;
inline constexpr int kToolCount = 10;

}  // namespace Norvane
