Types sheet
TYPES
0
2
I-12
F2.5e3
h1F
f0.5
AABCDEFG
Pthe p text
V42.5
VTank1
Bbee
;Sone|I12|R-3|F1.25|f0.5|hff|Aab|Pp cell|V7|VTank1|TTank1|Mm|ee|Dd|EE2|Bb|GTank1
Stwo|Iabc|R|Fx|f|hzz|A|P|V|V|T|M|e|D|E|B|G
