; The client's installer: gamemenu.exe with the DLLs it needs, Start-menu
; entries, the start at logon that the menu's settings dialog offers
; ("开机自动运行": the Run value qvshar and [sysset] autoexec=1 in the menu's
; qv_game.ini), and an uninstaller that keeps the menu's settings and its
; billing records unless asked (interactively, or with /PURGE).
;
; The menu keeps its settings and its records (data\qvdata.dat) in its own
; folder and runs as the café's user, so the default folder is one that user
; may write: a folder at the root of the system drive.
;
; makensis -INPUTCHARSET UTF8 -DVERSION=x.y.z -DFILES=<client.nsh> -DUNFILES=<client-un.nsh>
;          -DOUTFILE=<setup.exe> client.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define PRODUCT "澄川极速游戏共享游戏菜单"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\qvshare-menu"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "C:\qvmenu"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "qvshare"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\gamemenu.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动游戏菜单"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Section "游戏菜单" SecMenu
  SectionIn RO
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  !include "${FILES}"
  CreateDirectory "$INSTDIR\data"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "qvshare"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\gamemenu.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\游戏菜单.lnk" "$INSTDIR\gamemenu.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\卸载.lnk" "$INSTDIR\uninstall.exe"
SectionEnd

; What the settings dialog's "开机自动运行" writes: the Run value and the
; setting it shows.
Section "开机自动运行游戏菜单" SecAutoRun
  SetRegView 64
  WriteRegStr HKLM "${RUN_KEY}" "qvshar" '"$INSTDIR\gamemenu.exe"'
  WriteINIStr "$INSTDIR\qv_game.ini" "sysset" "autoexec" "1"
SectionEnd

Section "-autorun off"
  ${IfNot} ${SectionIsSelected} ${SecAutoRun}
    SetRegView 64
    DeleteRegValue HKLM "${RUN_KEY}" "qvshar"
    ${If} ${FileExists} "$INSTDIR\qv_game.ini"
      WriteINIStr "$INSTDIR\qv_game.ini" "sysset" "autoexec" "0"
    ${EndIf}
  ${EndIf}
SectionEnd

Function .onInit
  ; On the system drive, whatever its letter (unless an earlier install chose).
  ${If} $INSTDIR == "C:\qvmenu"
    StrCpy $0 $WINDIR 2
    StrCpy $INSTDIR "$0\qvmenu"
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  SetRegView 64
  DeleteRegValue HKLM "${RUN_KEY}" "qvshar"
  !include "${UNFILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /r "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${UNINST_KEY}"

  ; The menu's settings and billing records stay unless asked.
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/PURGE" $2
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "是否同时删除菜单的设置（qv_game.ini）和计费记录（data 文件夹）？$\n选“否”则保留，重新安装后继续使用。" \
      /SD IDNO IDYES purge IDNO keep
  ${EndIf}
  purge:
    Delete "$INSTDIR\qv_game.ini"
    RMDir /r "$INSTDIR\data"
  keep:
  RMDir "$INSTDIR"
SectionEnd
