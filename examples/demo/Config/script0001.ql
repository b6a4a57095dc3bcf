Counts a fill cycle whenever tank 0 runs full
TaskScript
1|1
0
ELevel[0] > 90
VBScript
0
If Tags("Pumps[0].Running") Then
  Tags("FillCount") = Tags("FillCount") + 1
  Tags("Pumps[0].Running") = False
End If
