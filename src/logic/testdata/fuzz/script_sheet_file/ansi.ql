café
Script
1|2
x
E1
VBScript
x
MsgBox "été"
