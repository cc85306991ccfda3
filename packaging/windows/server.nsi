; The server's installer: sharetgt.exe (the service and its commands),
; sharetgtw.exe (the console window) with the DLLs they need, the Windows
; service qvshare registered and started, a firewall rule for TCP 3260,
; Start-menu entries and an uninstaller. The uninstaller stops and removes
; the service and keeps the configuration, the log and the client overlays
; unless asked (interactively, or with /PURGE).
;
; makensis -INPUTCHARSET UTF8 -DVERSION=x.y.z -DFILES=<server.nsh> -DUNFILES=<server-un.nsh>
;          -DSRC=<packaging/windows> -DOUTFILE=<setup.exe> server.nsi
; (cmake/windows-installers.cmake does this: target "installers".)
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "澄川极速游戏共享"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\qvshare-server"
!define SERVICE "qvshare"
!define FIREWALL_RULE "澄川极速游戏共享 (iSCSI TCP 3260)"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\qvshare"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "qvshare"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\sharetgtw.exe"
!define MUI_FINISHPAGE_RUN_TEXT "打开控制台"
!define MUI_FINISHPAGE_RUN_NOTCHECKED
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Section "install"
  SetShellVarContext all
  ; An earlier version's service holds its files: stop and remove it first.
  ${If} ${FileExists} "$INSTDIR\sharetgt.exe"
    DetailPrint "停止并删除旧的服务 ${SERVICE}……"
    nsExec::ExecToLog '"$INSTDIR\sharetgt.exe" --uninstall-service'
    Pop $0
    ; A console window still open is asked to close (command 123).
    nsExec::ExecToLog '"$INSTDIR\sharetgt.exe" --home "$INSTDIR" --send 123'
    Pop $0
  ${EndIf}

  SetOutPath "$INSTDIR"
  !include "${FILES}"
  ; The configuration is the operator's: written only when there is none.
  ${IfNot} ${FileExists} "$INSTDIR\qv_game.ini"
    File "/oname=qv_game.ini" "${SRC}\qv_game.ini"
  ${EndIf}
  CreateDirectory "$INSTDIR\data"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "qvshare"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\sharetgtw.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\控制台.lnk" "$INSTDIR\sharetgtw.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\配置文件 qv_game.ini.lnk" "$INSTDIR\qv_game.ini"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\日志 mylog.txt.lnk" "$INSTDIR\mylog.txt"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\卸载.lnk" "$INSTDIR\uninstall.exe"

  ; Clients reach the target on TCP 3260 (a rule of the same name is replaced).
  DetailPrint "防火墙：允许 TCP 3260 入站……"
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=3260'
  Pop $0
  ${If} $0 != 0
    DetailPrint "未能添加防火墙规则（$0）：请在 Windows 防火墙中允许 TCP 3260 入站。"
  ${EndIf}

  DetailPrint "注册服务 ${SERVICE}……"
  nsExec::ExecToLog '"$INSTDIR\sharetgt.exe" --install-service'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION|MB_OK "注册服务 ${SERVICE} 失败（$0）。" /SD IDOK
    SetErrorLevel 2
    Return
  ${EndIf}
  ; The service serves only a configuration without problems: with no
  ; shared disk yet it is registered (it starts with Windows) but not started.
  nsExec::ExecToLog '"$INSTDIR\sharetgt.exe" --check-config'
  Pop $0
  ${If} $0 == 0
    DetailPrint "启动服务 ${SERVICE}……"
    nsExec::ExecToLog '"$SYSDIR\sc.exe" start ${SERVICE}'
    Pop $0
    ${If} $0 != 0
      DetailPrint "服务未能启动（$0），原因见 $INSTDIR\mylog.txt。"
    ${EndIf}
  ${Else}
    DetailPrint "还没有设置共享盘：请在控制台中设置共享盘并保存，然后启动服务（sc start ${SERVICE}）。"
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  DetailPrint "停止并删除服务 ${SERVICE}……"
  nsExec::ExecToLog '"$INSTDIR\sharetgt.exe" --uninstall-service'
  Pop $0
  nsExec::ExecToLog '"$INSTDIR\sharetgt.exe" --home "$INSTDIR" --send 123'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0

  !include "${UNFILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /r "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${UNINST_KEY}"

  ; The configuration, the log and the clients' overlays stay unless asked.
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/PURGE" $2
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "是否同时删除配置文件（qv_game.ini）、日志和客户端缓存文件（data 文件夹）？$\n选“否”则保留，重新安装后继续使用。" \
      /SD IDNO IDYES purge IDNO keep
  ${EndIf}
  purge:
    Delete "$INSTDIR\qv_game.ini"
    Delete "$INSTDIR\mylog.txt"
    Delete "$INSTDIR\mylog.txt.*"
    RMDir /r "$INSTDIR\data"
  keep:
  RMDir "$INSTDIR"
SectionEnd
