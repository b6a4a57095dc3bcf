Counts a fill cycle whenever tank 0 runs full, then drains it
TaskScript
1|1
0
ELevel[0] > 90
VBScript
0
' One fill cycle more; the tank is drained to half, so the next fill counts again.
If Not Tags("Emergency") Then
  Tags("FillCount") = Tags("FillCount") + 1
  Tags("Level[0]") = 50
End If
