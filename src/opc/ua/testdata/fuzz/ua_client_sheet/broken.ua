UA sheet
UaCl
0
1
S.Plc
T
T
E1 +
E{
TValue1	X1
