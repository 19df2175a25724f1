// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ConfigurationDialog.h"

#include "app/AdapterStates.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

// Builds every control as a child of the dialog or of Bevel1, so Qt deletes them with the dialog.
// The data module reaches them through the public pointers. Nothing is filled in here: cbAdaptor
// stays empty until AddAdapters runs, and eFilename and cbStartConnected keep Qt's defaults until
// the caller sets them.
TfConfigurationDialog::TfConfigurationDialog(QWidget* owner)
    : QDialog(owner)
{
    setObjectName("fConfigurationDialog");
    setWindowTitle("Varno Configuration");
    // A fixed dialog: no resizing, no minimise or maximise box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    OKBtn = new QPushButton("OK", this);
    OKBtn->setObjectName("OKBtn");
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    Bevel1 = new QFrame(this);
    Bevel1->setObjectName("Bevel1");
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Label1 = new QLabel("Varno traffic counter", Bevel1);
    Label1->setObjectName("Label1");
    // A disabled label draws its caption in the style's greyed colour, so the program's name reads
    // as a caption rather than a control.
    Label1->setEnabled(false);
    cbAdaptor = new QComboBox(Bevel1);
    cbAdaptor->setObjectName("cbAdaptor");
    cbAdaptor->setEditable(false);
    Label2 = new QLabel("Adaptor", Bevel1);
    Label2->setObjectName("Label2");
    cbStartConnected = new QCheckBox("Start connected", Bevel1);
    cbStartConnected->setObjectName("cbStartConnected");
    Label3 = new QLabel("Allowed Traffic (to be reported on)", Bevel1);
    Label3->setObjectName("Label3");
    eFilename = new QLineEdit(Bevel1);
    eFilename->setObjectName("eFilename");
    SpeedButton1 = new QToolButton(Bevel1);
    SpeedButton1->setObjectName("SpeedButton1");
    SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    SpeedButton1->setToolTip("Browse for the ranges file");
    // Without focus the button stays out of the tab chain set below; a path can still be typed
    // into eFilename.
    SpeedButton1->setFocusPolicy(Qt::NoFocus);
    SpeedButton1->setAutoRaise(true);
    SpeedButton1->setFixedSize(24, 24);

    // The file dialog is made once and kept with the dialog, so its state, such as the folder it
    // shows, carries over from one browse to the next.
    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName("OpenDialog1");
    OpenDialog1->setNameFilters({"Ini Files (*.ini)", "All Files (*)"});
    // AnyFile with AcceptOpen also accepts a name that does not exist yet.
    OpenDialog1->setFileMode(QFileDialog::AnyFile);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);

    // The arrangement follows the classic 343 x 197 layout; layouts rather
    // than fixed pixels keep every caption whole at the desktop's font size.
    cbAdaptor->setMinimumWidth(297);
    eFilename->setMinimumWidth(273);
    // Grid rows: 0 the adaptor caption, 1 the combo box, 2 an 8-pixel gap, 3 the ranges caption, 4
    // the file name with the browse button in column 1, 5 a 20-pixel gap, 6 the check box, with
    // Label1 pushed to the right by the stretch.
    auto* grid = new QGridLayout(Bevel1);
    grid->setContentsMargins(15, 7, 8, 7);
    grid->setVerticalSpacing(4);
    grid->addWidget(Label2, 0, 0, 1, 2);
    grid->addWidget(cbAdaptor, 1, 0, 1, 2);
    grid->setRowMinimumHeight(2, 8);
    grid->addWidget(Label3, 3, 0, 1, 2);
    grid->addWidget(eFilename, 4, 0);
    grid->addWidget(SpeedButton1, 4, 1);
    grid->setRowMinimumHeight(5, 20);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(cbStartConnected);
    bottom->addStretch(1);
    bottom->addWidget(Label1);
    grid->addLayout(bottom, 6, 0, 1, 2);

    OKBtn->setMinimumSize(75, 25);
    CancelBtn->setMinimumSize(75, 25);
    // As the default button, OK takes Enter from any control and so accepts the dialog.
    OKBtn->setDefault(true);
    OKBtn->setAutoDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    buttons->addStretch(1);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 6, 8);
    outer->addWidget(Bevel1);
    outer->addLayout(buttons);
    // SetFixedSize holds the dialog at its layout's size hint. Together with the window flags,
    // this means the user cannot resize it.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    Bevel1->setMinimumSize(329, 145);

    // Tab order: OK, Cancel, adaptor, start connected, file name.
    setTabOrder(OKBtn, CancelBtn);
    // The chain continues from Cancel, so Tab runs through the five controls in this order and
    // then wraps back to OK.
    setTabOrder(CancelBtn, cbAdaptor);
    setTabOrder(cbAdaptor, cbStartConnected);
    setTabOrder(cbStartConnected, eFilename);
    // OK holds the first focus, so Enter right after opening accepts the values as they were
    // filled in.
    OKBtn->setFocus();

    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(SpeedButton1, &QToolButton::clicked, this, [this] { SpeedButton1Click(); });
}

void TfConfigurationDialog::SpeedButton1Click()
{
    // Modal: this blocks until the user confirms or cancels. A cancel returns here with eFilename
    // untouched.
    if (OpenDialog1->exec() != QDialog::Accepted)
        return;
    const QStringList files = OpenDialog1->selectedFiles();
    // An accepted dialog can still report no file; the text is then left as it was.
    if (files.isEmpty())
        return;
    // absoluteFilePath turns a relative choice into a full path against the current directory.
    eFilename->setText(QFileInfo(files.first()).absoluteFilePath());
}

// Adds one item per description, pairing Descriptions[i] with Names[i]. Extra names are not
// listed, and a description without a name shows alone. For example, "wlan0" with "Wireless",
// reported "not up", becomes "wlan0 (Wireless) [cannot be counted: not up]".
void TfConfigurationDialog::AddAdapters(const std::vector<std::string>& Names,
                                        const std::vector<std::string>& Descriptions)
{
    // Most Linux adapters have no description: show the device name too, or
    // the list would be blank lines.
    const auto uncountable = UncountableAdapters(Names);
    // The count comes from Descriptions, so item i of cbAdaptor stands for Names[i] whenever both
    // lists have the same length.
    for (std::size_t i = 0; i < Descriptions.size(); ++i) {
        const std::string name = i < Names.size() ? Names[i] : std::string();
        const std::string& description = Descriptions[i];
        std::string text = description.empty() ? name : name.empty() ? description : name + " (" + description + ")";
        // An empty name in Names would come back from UncountableAdapters as "not found". The name
        // check keeps an item without a name from being marked.
        if (const auto found = uncountable.find(name); !name.empty() && found != uncountable.end())
            text += " [cannot be counted: " + found->second + "]";
        cbAdaptor->addItem(QString::fromStdString(text));
    }
}
