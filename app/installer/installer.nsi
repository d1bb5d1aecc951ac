; The Windows installer of Orlund Pellumar, made with NSIS by
; scripts/windows-installer from the app's folder:
;
;   makensis -DVERSION=0.1.4 -DSOURCE=dir -DFILE_LIST=file -DOUTFILE=setup.exe installer.nsi
;
; A per-user installation into %LOCALAPPDATA%\Programs\Orlund Pellumar that
; needs no administrator: the programs, a Start menu entry, an uninstaller
; and its entry in the user's list of apps. The user's profile
; (%APPDATA%\Orlund Pellumar) and tokens (HKCU\Software\Orlund Pellumar) are
; never touched, by the installer or the uninstaller.
;
; Run by hand it shows its pages. The app's update starts it with
; /SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS:
;   /SILENT             no page and no progress window
;   /SUPPRESSMSGBOXES   no message box: every question takes its default
;   /NORESTART          Windows is never restarted (nothing here asks for it)
;   /CLOSEAPPLICATIONS  the app closed itself for this update: the installed
;                       app is started at the end
; NSIS's own /S installs silently too. Running copies of pellumar.exe are
; always closed first (asked to close, ended after a few seconds), and a
; silent installation that closed one starts the installed app again.
;
; Over an earlier installation it first removes what that one installed,
; as listed in its "installed-files.txt", so that nothing of the old
; version stays; nothing else in the folder is removed.

Unicode true
Target amd64-unicode

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include TextFunc.nsh
!include WordFunc.nsh

!ifndef VERSION | SOURCE | FILE_LIST | OUTFILE
  !error "VERSION, SOURCE, FILE_LIST and OUTFILE must be defined"
!endif

!define APP "Orlund Pellumar"
!define PUBLISHER "Orlund"
!define PROGRAM "pellumar.exe"
!define ENGINE "ferrow.exe"
!define LIST "installed-files.txt"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
; How long a running copy has to close before it is ended, in steps of
; 250 ms.
!define CLOSE_STEPS 20

Name "${APP}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
; LZMA, unless the build names a quicker one (the tests' installers).
!ifdef COMPRESSOR
  SetCompressor ${COMPRESSOR}
!else
  SetCompressor /SOLID lzma
!endif
ManifestDPIAware true
BrandingText "${APP} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

; 1 when asked for by the app's update (/CLOSEAPPLICATIONS).
Var Reopen
; 1 when no message box may be shown (/SUPPRESSMSGBOXES or silent).
Var NoBoxes
; 1 once a running copy of the app was closed.
Var Closed

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "This installs ${APP} ${VERSION} for you alone; it needs no administrator.$\r$\n$\r$\nIf ${APP} is open, it is closed first. Your profile, accounts and pairs are kept.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Open ${APP}"
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "This removes ${APP} from this folder. Your profile, accounts and pairs stay where they are."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Sets $0 to the id of a process whose program is $R0 (its file name, or
; its whole path when $R0 holds a "\"), or to 0 when none runs: the
; processes listed by EnumProcesses, each one's program by
; QueryFullProcessImageNameW (one this user may not look into is not ours).
!macro FIND_PROCESS un
  Function ${un}FindProcess
    StrCpy $0 0
    ${WordFind} "$R0" "\" "E*" $1
    ${If} ${Errors}
      StrCpy $1 name
    ${Else}
      StrCpy $1 path
    ${EndIf}
    ClearErrors
    System::Alloc 32768
    Pop $R9
    System::Call 'psapi::EnumProcesses(p R9, i 32768, *i .R8) i .R7'
    ${If} $R7 <> 0
      IntOp $R8 $R8 / 4
      StrCpy $R6 0
      ${DoWhile} $R6 < $R8
        IntOp $R5 $R6 * 4
        System::Int64Op $R9 + $R5
        Pop $R5
        System::Call '*$R5(i .R4)'
        System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i R4) p .R3'
        ${If} $R3 P<> 0
          System::Call 'kernel32::QueryFullProcessImageNameW(p R3, i 0, w .R2, *i ${NSIS_MAX_STRLEN}) i .R1'
          System::Call 'kernel32::CloseHandle(p R3)'
          ${If} $R1 <> 0
            ${If} $1 == name
              ${GetFileName} "$R2" $R2
            ${EndIf}
            ${If} $R2 == $R0
              StrCpy $0 $R4
              ${Break}
            ${EndIf}
          ${EndIf}
        ${EndIf}
        IntOp $R6 $R6 + 1
      ${Loop}
    ${EndIf}
    System::Free $R9
  FunctionEnd
!macroend

; Waits until no copy of the app runs, at most CLOSE_STEPS times 250 ms;
; $0 is not 0 when one still runs.
!macro WAIT_APP un
  Function ${un}WaitApp
    StrCpy $3 0
    StrCpy $R0 "${PROGRAM}"
    ${Do}
      Call ${un}FindProcess
      ${If} $0 == 0
      ${OrIf} $3 >= ${CLOSE_STEPS}
        ${Break}
      ${EndIf}
      IntOp $3 $3 + 1
      Sleep 250
    ${Loop}
  FunctionEnd
!macroend

; Closes every running copy of the app: asks it to close (its window gets
; the message a click on its close button sends), waits, and ends what is
; left. Interactively the user is told first and may cancel. Sets $Closed.
; Then ends the engine of this folder where it outlived its app (it would
; hold its program's file).
!macro CLOSE_APP un
  Function ${un}CloseApp
    StrCpy $R0 "${PROGRAM}"
    Call ${un}FindProcess
    ${If} $0 <> 0
      ${If} $NoBoxes != 1
        MessageBox MB_OKCANCEL|MB_ICONINFORMATION "${APP} is open. It is closed now to go on." /SD IDOK IDOK +2
        Abort
      ${EndIf}
      StrCpy $Closed 1
      DetailPrint "Closing ${APP}"
      nsExec::ExecToStack '"$SYSDIR\taskkill.exe" /IM ${PROGRAM}'
      Pop $0
      Pop $0
      Call ${un}WaitApp
      ${If} $0 <> 0
        nsExec::ExecToStack '"$SYSDIR\taskkill.exe" /F /IM ${PROGRAM}'
        Pop $0
        Pop $0
        Call ${un}WaitApp
      ${EndIf}
      ${If} $0 <> 0
        ${If} $NoBoxes != 1
          MessageBox MB_OK|MB_ICONSTOP "${APP} could not be closed. Close it and run this again."
        ${EndIf}
        Abort
      ${EndIf}
    ${EndIf}
    StrCpy $3 0
    StrCpy $R0 "$INSTDIR\${ENGINE}"
    ${Do}
      Call ${un}FindProcess
      ${If} $0 == 0
      ${OrIf} $3 >= ${CLOSE_STEPS}
        ${Break}
      ${EndIf}
      nsExec::ExecToStack '"$SYSDIR\taskkill.exe" /F /PID $0'
      Pop $0
      Pop $0
      IntOp $3 $3 + 1
      Sleep 250
    ${Loop}
  FunctionEnd
!macroend

; Removes what an earlier installation put into $INSTDIR, as its list
; names it: files, and folders (listed after what they hold, each removed
; only when empty). An entry that is not a plain path inside the folder
; (empty, absolute, with a drive or a ".." part) is skipped.
!macro REMOVE_LISTED un
  Function ${un}RemoveListed
    IfFileExists "$INSTDIR\${LIST}" 0 done
    ClearErrors
    FileOpen $4 "$INSTDIR\${LIST}" r
    IfErrors done
    ${Do}
      ClearErrors
      FileRead $4 $5
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      ${TrimNewLines} "$5" $5
      ${If} $5 == ""
        ${Continue}
      ${EndIf}
      StrCpy $6 $5 1
      ${If} $6 == "\"
      ${OrIf} $6 == "/"
        ${Continue}
      ${EndIf}
      ${WordFind} "$5" ":" "E*" $6
      ${IfNot} ${Errors}
        ClearErrors
        ${Continue}
      ${EndIf}
      ${WordFind} "\$5\" "\..\" "E*" $6
      ${IfNot} ${Errors}
        ClearErrors
        ${Continue}
      ${EndIf}
      ClearErrors
      StrCpy $6 $5 1 -1
      ${If} $6 == "\"
        StrCpy $5 $5 -1
        RMDir "$INSTDIR\$5"
      ${Else}
        Delete "$INSTDIR\$5"
      ${EndIf}
    ${Loop}
    FileClose $4
    Delete "$INSTDIR\${LIST}"
    done:
    ClearErrors
  FunctionEnd
!macroend

!insertmacro FIND_PROCESS ""
!insertmacro FIND_PROCESS "un."
!insertmacro WAIT_APP ""
!insertmacro WAIT_APP "un."
!insertmacro CLOSE_APP ""
!insertmacro CLOSE_APP "un."
!insertmacro REMOVE_LISTED ""
!insertmacro REMOVE_LISTED "un."

; The options of the app's update, as any order and case give them.
!macro READ_OPTIONS
  StrCpy $Reopen 0
  StrCpy $NoBoxes 0
  StrCpy $Closed 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} "$R0" "/SILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} "$R0" "/SUPPRESSMSGBOXES" $R1
  ${IfNot} ${Errors}
    StrCpy $NoBoxes 1
  ${EndIf}
  ClearErrors
  ${GetOptions} "$R0" "/CLOSEAPPLICATIONS" $R1
  ${IfNot} ${Errors}
    StrCpy $Reopen 1
  ${EndIf}
  ClearErrors
  ${If} ${Silent}
    StrCpy $NoBoxes 1
  ${EndIf}
!macroend

Function .onInit
  !insertmacro READ_OPTIONS
FunctionEnd

Function un.onInit
  !insertmacro READ_OPTIONS
FunctionEnd

Section "Install"
  SetShellVarContext current
  Call CloseApp
  Call RemoveListed
  Delete "$INSTDIR\${UNINSTALLER}"

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File /r "${SOURCE}\*"
  File "/oname=${LIST}" "${FILE_LIST}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; Interactively the finish page offers to open it.
  ${If} ${Silent}
    ${If} $Reopen == 1
    ${OrIf} $Closed == 1
      Exec '"$INSTDIR\${PROGRAM}"'
    ${EndIf}
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.CloseApp
  Call un.RemoveListed
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
